// The sidecar with a service manager on the session bus: each child in a scope of its own, ended
// on a kill, at the child's own end, and, after this process was killed, at the next run's first
// start. The manager is a stand-in that follows processes as a cgroup would; the session bus is a
// private dbus-daemon, so its own process starts with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavlin_shell/sidecar.hpp"
#include "tavlin_test/processes.hpp"
#include "piped_child.hpp"
#include "script_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavlin_shell;
using namespace std::chrono_literals;

namespace {

// A program started with its standard output on a pipe, killed at the end.
struct Process : PipedChild {
  using PipedChild::PipedChild;

  // Lines until one starts with `prefix`; "" when none comes.
  std::string line_starting(const std::string& prefix) {
    for (std::string next = line(); !next.empty(); next = line()) {
      if (next.rfind(prefix, 0) == 0) return next;
    }
    return {};
  }
};

class SidecarScope : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new Process({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    std::string address = bus_->line();
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    manager_ = new Process({SYSTEMD_STAND_IN});
    ASSERT_EQ(manager_->line(), "ready");
  }
  static void TearDownTestSuite() {
    delete manager_;
    delete bus_;
  }
  fs::path script(const std::string& body) const { return dir_.script(body); }

  // The pid the client wrote to `file`, waited for.
  static pid_t pid_in(const fs::path& file) {
    std::string text;
    for (int i = 0; i < 500 && text.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream(file) >> text;
    }
    return text.empty() ? -1 : std::stoi(text);
  }

  // Every event until the channel closes.
  static std::vector<CommandEvent> drain(EventReceiver& events) {
    std::vector<CommandEvent> all;
    for (int i = 0; i < 1000; ++i) {
      auto event = events.try_recv();
      if (!event) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (!*event) break;
      all.push_back(std::move(**event));
    }
    return all;
  }

  static Process* bus_;
  static Process* manager_;
  ScriptDir dir_{"sidecar_scope_"};
};
Process* SidecarScope::bus_ = nullptr;
Process* SidecarScope::manager_ = nullptr;

bool ends(pid_t pid) { return tavlin_test::ends_within(pid, 3s); }

}  // namespace

// A helper that left the client's group and session outlives the client's process tree when the
// client ends on its own; only the scope still holds it.
TEST_F(SidecarScope, EachChildGetsAScopeThatEndsOnAKillAndAtTheChildsOwnEnd) {
  struct Case {
    const char* name;
    bool kill;  // else the client ends on its own
  };
  for (const Case& c : {Case{"killed", true}, Case{"ends on its own", false}}) {
    SCOPED_TRACE(c.name);
    fs::path helper = dir_.path() / "helper";
    fs::remove(helper);
    auto spawned = SidecarCommand(script("setsid sh -c 'sleep 30 & echo $! > " + helper.string() +
                                         "'; read line; exit 0"))
                       .spawn();
    ASSERT_TRUE(spawned);
    std::string unit = "test_sidecar_scope-client-" + std::to_string(::getpid()) + "-" +
                       std::to_string(spawned->child.pid()) + ".scope";
    EXPECT_EQ(manager_->line_starting("start "), "start " + unit + " " + std::to_string(spawned->child.pid()));
    pid_t helper_pid = pid_in(helper);
    ASSERT_GT(helper_pid, 0);
    std::this_thread::sleep_for(50ms);  // the stand-in follows new processes every few milliseconds
    if (c.kill) {
      ASSERT_TRUE(spawned->child.kill());
    } else {
      ChildHandle released = std::move(spawned->child);  // closes its stdin: `read` returns
    }
    drain(spawned->events);
    EXPECT_EQ(manager_->line_starting("kill "), "kill " + unit);
    EXPECT_TRUE(ends(helper_pid));
  }
}

// The development client's daemon-like helper (its own session, its parent gone at once).
TEST_F(SidecarScope, TheDevelopmentClientsDaemonEndsWithItsScope) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "ends on its own");
    auto command = SidecarCommand(DEV_CLIENT).arg("http").arg("3000");
    command.env("TAVLIN_DEV_SCENARIO", killed ? "setsid-helper" : "setsid-helper,exit")
        .env("TAVLIN_DEV_EXIT_DELAY_MS", "300");
    auto spawned = command.spawn();
    ASSERT_TRUE(spawned);
    pid_t helper = -1;
    for (int i = 0; i < 500 && helper < 0; ++i) {
      auto event = spawned->events.try_recv();
      if (event && *event && std::holds_alternative<StdoutLine>(**event)) {
        const std::string& line = std::get<StdoutLine>(**event).bytes;
        helper = std::stoi(line.substr(line.find("\"pid\":") + 6));
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_GT(helper, 0);
    std::this_thread::sleep_for(50ms);
    if (killed) {
      ASSERT_TRUE(spawned->child.kill());
    }
    drain(spawned->events);
    EXPECT_TRUE(manager_->line_starting("kill ").starts_with("kill test_sidecar_scope-client-"));
    EXPECT_TRUE(ends(helper));
  }
}

// This process killed outright: the client ends by its parent-death signal, but the helper it left
// lives on in its scope until the program's next run starts a client.
TEST_F(SidecarScope, AScopeLeftByAKilledRunIsEndedByTheNextRun) {
  fs::path helper = dir_.path() / "helper";
  fs::path client = script("setsid sh -c 'sleep 30 & echo $! > " + helper.string() + "'; exec sleep 30");
  {
    Process killed({SIDECAR_PARENT, "wait", client.string()});
    std::string child = killed.line();
    ASSERT_FALSE(child.empty());
    ASSERT_GT(pid_in(helper), 0);
    std::this_thread::sleep_for(50ms);
    ::kill(killed.pid, SIGKILL);
    EXPECT_TRUE(ends(std::stoi(child)));
  }
  pid_t helper_pid = pid_in(helper);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(tavlin_test::process_ended(helper_pid)) << "nothing of the killed run could end it";
  Process next({SIDECAR_PARENT, "exit"});
  EXPECT_FALSE(next.line().empty());
  EXPECT_TRUE(ends(helper_pid));
  ::kill(helper_pid, SIGKILL);
}
