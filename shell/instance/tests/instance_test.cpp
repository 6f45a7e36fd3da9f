// Run on a private session bus (dbus-run-session): this process claims the name first; later
// launches are the probe, each a process of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavlin_shell/instance.hpp"

namespace {

using namespace std::chrono_literals;
namespace instance = tavlin_shell::instance;

constexpr const char* kAppId = "dev.tavlin.desktop.InstanceTest";

// Runs the main loop until `done` holds or ten seconds have passed.
bool iterate_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A tick bounds each blocking iteration, so that the deadline is looked at.
  guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Runs `work` on a thread of its own while the main loop runs: the primary answers the bus.
void while_looping(const std::function<void()>& work) {
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    work();
    finished = true;
  });
  iterate_until([&] { return finished.load(); });
  worker.join();
}

struct Launch {
  int status = -1;
  std::string output;
};

// The probe with `env` added ("NAME=value"): its standard output and exit status. A later launch
// asks the primary for its actions as it registers, so the main loop runs meanwhile.
Launch launch_probe(const std::string& app_id, const std::vector<std::string>& env = {}) {
  std::string command;
  for (const std::string& entry : env) command += entry + " ";
  command += std::string(TAVLIN_INSTANCE_PROBE) + " '" + app_id + "'";
  Launch launch;
  while_looping([&] {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) launch.output.append(buffer, n);
    int status = pclose(pipe);
    launch.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  });
  return launch;
}

// Activate as a later launch sends it, from a connection of its own; true once the primary has
// answered it.
bool activate_from_elsewhere(const std::string& app_id) {
  bool answered = false;
  while_looping([&] {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus == nullptr) return;
    std::string path = "/" + app_id;
    for (char& c : path) c = c == '.' ? '/' : c;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, app_id.c_str(), path.c_str(), "org.freedesktop.Application", "Activate",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply != nullptr) {
      answered = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  });
  return answered;
}

TEST(SingleInstance, ALaterLaunchHandsOverToTheFirstWhichActivates) {
  ASSERT_TRUE(instance::on_activate([] {}));  // nothing claimed yet: nothing to do
  instance::Claim first = instance::claim(kAppId);
  ASSERT_EQ(first.role, instance::Role::Primary) << first.problem;

  // A launch while the first is still starting: held until a handler is set, then run once.
  ASSERT_TRUE(activate_from_elsewhere(kAppId));
  int activations = 0;
  ASSERT_TRUE(instance::on_activate([&] { ++activations; }));
  EXPECT_EQ(activations, 1);

  Launch second = launch_probe(kAppId);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "handed over\n");
  EXPECT_TRUE(iterate_until([&] { return activations == 2; })) << activations;

  // Another application's name is its own.
  EXPECT_EQ(launch_probe(std::string(kAppId) + "Other").output, "primary\n");

  // A first instance whose loop does not run (stopped, or hung): a later launch neither waits for
  // the bus's 25 s nor starts a second instance, and names the process.
  std::string output;
  FILE* pipe = popen((std::string(TAVLIN_INSTANCE_PROBE) + " '" + kAppId + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(WEXITSTATUS(pclose(pipe)), 0);
  EXPECT_EQ(output, "unresponsive: the running instance (process " + std::to_string(::getpid()) +
                        ") does not answer within 3 seconds\n");
  EXPECT_EQ(activations, 2);
}

TEST(SingleInstance, WithoutASessionBusEveryLaunchRunsAlone) {
  for (const char* address : {"unix:path=/nonexistent/bus", "not-an-address"}) {
    SCOPED_TRACE(address);
    Launch launch = launch_probe(kAppId, {std::string("DBUS_SESSION_BUS_ADDRESS=") + address});
    EXPECT_EQ(launch.status, 0);
    EXPECT_TRUE(launch.output.starts_with("alone: no session bus: ")) << launch.output;
  }
  EXPECT_EQ(launch_probe("not a name").output, "alone: not a valid application id: not a name\n");
}

}  // namespace
