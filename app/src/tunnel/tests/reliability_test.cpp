// Many start/stop cycles leave nothing behind; a flooding client loses no line.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string_view>

#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "startup/testing/test_app.hpp"
#include "tavlin_test/processes.hpp"
#include "tavlin_shell/log.hpp"
#include "tunnel/tunnel.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;
using namespace std::chrono_literals;

namespace {

#ifdef TAVLIN_TSAN_BUILD
constexpr int kCycles = 100;
constexpr long kFloodLines = 100'000;
#else
constexpr int kCycles = 1000;
constexpr long kFloodLines = 1'000'000;
#endif

int count_entries(const char* dir) {
  int count = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* entry = ::readdir(d)) count += entry->d_name[0] != '.';
    ::closedir(d);
  }
  return count;
}

// Processes whose parent is this one (zombies included).
int count_children() {
  int count = 0;
  std::string me = std::to_string(::getpid());
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("PPid:", 0) == 0) {
          count += line.substr(line.find_first_not_of(" \t", 5)) == me;
          break;
        }
      }
    }
    ::closedir(d);
  }
  return count;
}

// Threads, without the one that forks every client (it ends some time after the last client).
int count_threads() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      count += name != tavlin_shell::kSpawnerThreadName;
    }
    ::closedir(d);
  }
  return count;
}

struct Usage {
  int fds, threads, children;
  bool operator==(const Usage&) const = default;
};
Usage usage() { return {count_entries("/proc/self/fd"), count_threads(), count_children()}; }

// What the application keeps for its whole run and makes on first use: the runtime's reactor
// (its descriptors), which the first timer makes, and which paced notifications need.
// Read once the start-up's own short-lived descriptors have closed: the same for half a second.
Usage baseline_of(tavlin_shell::App& app) {
  asio::steady_timer first(app.runtime().context());
  Usage settled = usage();
  auto since = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() - since < 500ms; ++i) {
    std::this_thread::sleep_for(25ms);
    Usage now = usage();
    if (now == settled) continue;
    settled = now;
    since = std::chrono::steady_clock::now();
  }
  return settled;
}

::testing::AssertionResult settles_to(const Usage& baseline) {
  Usage now = usage();
  for (int i = 0; i < 1000 && !(now == baseline); ++i) {
    std::this_thread::sleep_for(10ms);
    now = usage();
  }
  if (now == baseline) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fds " << now.fds << " (was " << baseline.fds << "), threads "
                                       << now.threads << " (was " << baseline.threads << "), children "
                                       << now.children << " (was " << baseline.children << ")";
}

const tavlin_desktop_core::TunnelConfig kHttp3000{tavlin_desktop_core::Protocol::Http, 3000, {}, {}, {}, {}};

}  // namespace

TEST(SupervisorReliability, StartStopCyclesLeaveNoProcessDescriptorOrThreadBehind) {
  struct Case {
    const char* scenario;  // nullptr: the default, a ready line
    int cycles;
    bool wait_for_ready;
  };
  // A client with a helper that holds its pipes: the helper must end with it, and nothing may
  // wait for those pipes.
  const Case cases[] = {{nullptr, kCycles, false}, {"helper,ready", 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario ? c.scenario : "default");
    if (c.scenario) {
      ::setenv("TAVLIN_DEV_SCENARIO", c.scenario, 1);
    } else {
      ::unsetenv("TAVLIN_DEV_SCENARIO");
    }
    TempHome home;
    Recorder recorder;
    RunningApp running(recorder, bin_dir());
    auto& app = running.app();
    auto& state = app.state<tunnel::TunnelState>();
    Usage baseline = baseline_of(app);
    std::vector<pid_t> helpers;
    for (int i = 0; i < c.cycles; ++i) {
      ASSERT_TRUE(tunnel::start_tunnel(app, state, kHttp3000));
      if (c.wait_for_ready) {
        ASSERT_TRUE(recorder.wait_for("event", "tavlin://ready"));
        for (const auto& r : recorder.records()) {
          if (r.name == "tavlin://log") helpers.push_back(Json::parse(r.payload.get<std::string>())["pid"].get<pid_t>());
        }
        recorder.clear();
      }
      ASSERT_TRUE(tunnel::stop_tunnel(state));
    }
    EXPECT_TRUE(settles_to(baseline));
    for (pid_t helper : helpers) EXPECT_TRUE(tavlin_test::ends_within(helper, 2s)) << helper;
    for (const auto& r : recorder.records()) EXPECT_NE(r.name, "tavlin://stopped");
    EXPECT_EQ(tunnel::to_json(tunnel::tunnel_state(state)), (Json{{"running", false}, {"ready", nullptr}}));
  }
  ::unsetenv("TAVLIN_DEV_SCENARIO");
}

TEST(SupervisorReliability, FloodingClientLosesNoLineAndKeepsTheirOrder) {
  ::setenv("TAVLIN_DEV_SCENARIO", "flood,exit", 1);
  ::setenv("TAVLIN_DEV_FLOOD_LINES", std::to_string(kFloodLines).c_str(), 1);
  TempHome home;
  Recorder recorder;
  std::atomic<long> received{0};
  std::atomic<long> out_of_order{0};
  std::atomic<bool> stopped{false};
  recorder.on_event(
      [&](const std::string& event, const Json& payload) {
        if (event == "tavlin://stopped") {
          stopped = true;
          return;
        }
        if (event != "tavlin://log") return;
        const auto& line = payload.get_ref<const std::string&>();
        long n = std::stol(line.substr(line.find("\"n\":") + 4));
        // One reader task handles one event at a time, so this runs sequentially.
        long expected = received.load() + 1;
        if (n != expected) out_of_order.fetch_add(1);
        received.store(expected);
      },
      /*keep_events=*/false);
  RunningApp running(recorder, bin_dir());
  auto& app = running.app();
  Usage baseline = baseline_of(app);
  ASSERT_TRUE(tunnel::start_tunnel(app, app.state<tunnel::TunnelState>(), kHttp3000));
  for (int i = 0; i < 12000 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(received.load(), kFloodLines);
  EXPECT_EQ(out_of_order.load(), 0);
  // The ended client's handle (its stdin) stays until the next stop.
  ASSERT_TRUE(tunnel::stop_tunnel(app.state<tunnel::TunnelState>()));
  EXPECT_TRUE(settles_to(baseline));
}

// A client writing ready and error lines as fast as a runaway loop: the log has every one, the
// page a few events a second ending with the last line's, the desktop a few notifications.
TEST(SupervisorReliability, AFloodOfReadyAndErrorLinesIsCoalescedForThePageAndTheDesktop) {
  ::setenv("TAVLIN_DEV_SCENARIO", "event-flood,exit", 1);
  ::setenv("TAVLIN_DEV_FLOOD_RATE", "8700", 1);
  ::setenv("TAVLIN_DEV_FLOOD_MS", "2000", 1);
  constexpr long kLines = 8700 * 2;
  std::atomic<long> logged_errors{0};
  std::atomic<long> logged_ready{0};
  int sink = tavlin_shell::log::add_sink([&](std::string_view line) {
    if (line.find("[WARN] client: error: stand-in flood error") != std::string_view::npos) ++logged_errors;
    if (line.find("[INFO] client: live at") != std::string_view::npos) ++logged_ready;
  });
  TempHome home;
  Recorder recorder;
  RunningApp running(recorder, bin_dir());
  auto& app = running.app();
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(tunnel::start_tunnel(app, app.state<tunnel::TunnelState>(), kHttp3000));
  // The last thing the end brings.
  EXPECT_TRUE(recorder.wait_for("notification", "Tunnel disconnected", 60s));
  // However long a slow build takes to read the burst, which the bounds below follow.
  auto took = std::chrono::steady_clock::now() - started;
  tavlin_shell::log::remove_sink(sink);
  ::unsetenv("TAVLIN_DEV_FLOOD_RATE");
  ::unsetenv("TAVLIN_DEV_FLOOD_MS");
  EXPECT_EQ(logged_errors.load(), kLines / 2);
  EXPECT_EQ(logged_ready.load(), kLines / 2);

  std::vector<Record> page;
  std::map<std::string, int> notifications;
  std::string last_error_body;
  for (const auto& r : recorder.records()) {
    if (r.kind == "event" && (r.name == "tavlin://ready" || r.name == "tavlin://error")) page.push_back(r);
    if (r.kind == "notification") {
      ++notifications[r.name];
      if (r.name == "Tunnel error") last_error_body = r.payload["body"];
    }
  }
  // Four a second per kind, and the last of the burst at the end.
  auto intervals = static_cast<std::size_t>(took / tunnel::kPageEventInterval);
  EXPECT_LE(page.size(), 2 * (intervals + 3)) << page.size();
  ASSERT_GE(page.size(), 2u);
  // The last line was a ready line, after the last error line: the page ends in that order too.
  EXPECT_EQ(page.back().name, "tavlin://ready");
  EXPECT_EQ(page[page.size() - 2].payload, Json("stand-in flood error " + std::to_string(kLines - 1)));
  // The first of each title at once, one every five seconds, the rest of the burst as one at its end.
  // Rounded up: a slow build may read the burst's end just past an interval.
  auto most = static_cast<int>((took + tunnel::kNotificationInterval - 1ns) / tunnel::kNotificationInterval) + 2;
  EXPECT_GE(notifications["Tunnel live"], 2);
  EXPECT_LE(notifications["Tunnel live"], most);
  EXPECT_GE(notifications["Tunnel error"], 2);
  EXPECT_LE(notifications["Tunnel error"], most);
  EXPECT_EQ(notifications["Tunnel disconnected"], 1);
  EXPECT_TRUE(last_error_body.starts_with("stand-in flood error " + std::to_string(kLines - 1) + "\n("))
      << last_error_body;
}

TEST(SupervisorReliability, OverlappingStartsAndStopsNeverLeaveAClientNobodyCanStop) {
  ::unsetenv("TAVLIN_DEV_SCENARIO");
  TempHome home;
  Recorder recorder;
  RunningApp running(recorder, bin_dir());
  auto& app = running.app();
  auto& state = app.state<tunnel::TunnelState>();
  Usage baseline = baseline_of(app);
  for (int round = 0; round < 20; ++round) {
    std::thread first([&] { (void)tunnel::start_tunnel(app, state, kHttp3000); });
    std::thread second([&] { (void)tunnel::start_tunnel(app, state, kHttp3000); });
    std::thread stopper([&] {
      if (round % 2 == 1) (void)tunnel::stop_tunnel(state);
    });
    first.join();
    second.join();
    stopper.join();
    // Whatever the interleaving: running means exactly one client, which the slot holds.
    Usage expected = baseline;
    if (state.running()) {
      ASSERT_TRUE(state.client_pid());
      expected.children += 1;
      expected.threads += 3;
      expected.fds += 4;  // its stdin, the stdout and stderr readers' ends and their stop signal
    }
    EXPECT_TRUE(settles_to(expected)) << "round " << round;
  }
  ASSERT_TRUE(tunnel::stop_tunnel(state));
  EXPECT_TRUE(settles_to(baseline));
}
