// The supervisor with the real development client as a child process.
#include <signal.h>

#include <csignal>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "startup/testing/test_app.hpp"
#include "tavlin_shell/log.hpp"
#include "token/token.hpp"
#include "tunnel/tunnel.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;
using namespace std::chrono_literals;
using tavlin_shell::Json;
using ::testing::ElementsAre;

namespace {

// Arguments as the page sends them: parsed from text, so numbers are unsigned.
const Json kHttp3000 = Json::parse(R"({"config":{"protocol":"http","port":3000}})");
// The ready event payload for a client on port 3000 without an inspector; its key order is the one
// a test compares as text.
const Json kReady3000 = {{"kind", "ready"},
                         {"url", "http://127.0.0.1:3000"},
                         {"host", "127.0.0.1:3000"},
                         {"target", "127.0.0.1:3000"},
                         {"inspector", nullptr}};

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    // Clears every variable that steers the development client, so each test starts from the
    // default scenario whatever earlier tests set.
    for (const char* name : {"TAVLIN_DEV_SCENARIO", "TAVLIN_DEV_INSPECTOR", "TAVLIN_DEV_EXIT_CODE",
                             "TAVLIN_DEV_EXIT_DELAY_MS", "TAVLIN_DEV_READY_DELAY_MS", "TAVLIN_DEV_ERROR_MESSAGE"}) {
      ::unsetenv(name);
    }
  }
  // Stops any client the test left running; the answer is ignored because there may be nothing to
  // stop.
  ~Supervisor() override { (void)tunnel::stop_tunnel(state()); }

  tunnel::TunnelState& state() { return running_.app().state<tunnel::TunnelState>(); }
  // Dereferenced without a check: tunnel_state is expected to succeed in every test that calls
  // this.
  Json tunnel_state() { return *running_.invoke("tunnel_state"); }
  tavlin_base::Result<Json> start(const Json& args = kHttp3000) { return running_.invoke("start_tunnel", args); }

  // Records of one kind, in order.
  std::vector<std::string> names(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& r : recorder_.records()) {
      if (r.kind == kind) out.push_back(r.name);
    }
    return out;
  }
  std::vector<Record> events(const std::string& name) {
    std::vector<Record> out;
    for (const auto& r : recorder_.records()) {
      if (r.kind == "event" && r.name == name) out.push_back(r);
    }
    return out;
  }
  // Each payload is a string holding one line of client output; helper scenarios put JSON with a
  // pid in it.
  std::vector<Json> log_lines() {
    std::vector<Json> out;
    for (const auto& r : events("tavlin://log")) out.push_back(r.payload);
    return out;
  }
  pid_t child_pid() {
    // -1 when the slot holds no client, so a test can compare against it without unwrapping.
    return state().client_pid().value_or(-1);
  }
  // Waits until only `count` reader tasks are left: the others have handled their last event.
  static bool readers_settle_to(std::size_t count) {
    // Polls every 10 ms for up to 500 tries, about five seconds.
    for (int i = 0; i < 500; ++i) {
      if (tunnel::reader_tasks() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      // Signal 0 only probes whether the pid exists; ESRCH means it does not, and a zombie still
      // counts as existing, so this waits until the process is reaped. Up to 200 tries of 10 ms,
      // about two seconds.
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TempHome home_;
  Recorder recorder_;
  // Declared after home_ and recorder_ so both exist before the application starts.
  RunningApp running_{recorder_, bin_dir()};
};

}  // namespace

TEST_F(Supervisor, BeforeAnyStartNothingRunsAndTheDefaultInspectorOpens) {
  EXPECT_EQ(tunnel_state(), (Json{{"running", false}, {"ready", nullptr}}));
  // With no ready line yet, open_inspector opens the default inspector address on port 4040.
  EXPECT_EQ(*running_.invoke("open_inspector"), Json(nullptr));
  EXPECT_THAT(names("open_url"), ElementsAre("http://127.0.0.1:4040"));
  auto before = state().generation();
  EXPECT_EQ(*running_.invoke("stop_tunnel"), Json(nullptr));
  // A stop with nothing running still answers null and moves the generation by one.
  EXPECT_EQ(state().generation(), before + 1);
}

TEST_F(Supervisor, ReadyLineMakesTheTunnelLiveBeforeNotifyingAndEmitting) {
  Json seen_by_event;
  recorder_.on_event([&](const std::string& event, const Json&) {
    // Captures the state at the moment the ready event is emitted, which shows the state was
    // updated before the emit.
    if (event == "tavlin://ready") seen_by_event = tunnel::to_json(tunnel::tunnel_state(state()));
  });
  ASSERT_EQ(*start(), Json(nullptr));
  auto ready = recorder_.wait_for("event", "tavlin://ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->payload, kReady3000);
  EXPECT_EQ(ready->payload.dump(), kReady3000.dump());  // key order too

  Json live = {{"running", true},
               {"ready", {{"url", "http://127.0.0.1:3000"}, {"host", "127.0.0.1:3000"},
                          {"target", "127.0.0.1:3000"}, {"inspector", nullptr}}}};
  EXPECT_EQ(seen_by_event, live);
  EXPECT_EQ(tunnel_state(), live);
  auto records = recorder_.records();
  // Exactly two records, notification first and event second.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "notification");
  EXPECT_EQ(records[0].name, "Tunnel live");
  EXPECT_EQ(records[0].payload,
            (Json{{"body", "http://127.0.0.1:3000"}, {"icon", (bin_dir() / "icons" / "128x128.png").string()}}));
  EXPECT_EQ(records[1].name, "tavlin://ready");
}

TEST_F(Supervisor, TheReaderTaskNeverHandlesEventsOnTheThreadThatStartsIt) {
  ::setenv("TAVLIN_DEV_SCENARIO", "ready,flood", 1);
  ::setenv("TAVLIN_DEV_FLOOD_LINES", "2000", 1);
  // Shared with the hook: the flood's last events may still come in after the test's end.
  struct Emitters {
    std::mutex mutex;
    std::vector<std::thread::id> ids;
  };
  auto emitters = std::make_shared<Emitters>();
  // The hook holds a shared pointer because flood events may still reach it after the test's
  // locals are gone.
  recorder_.on_event([emitters](const std::string&, const Json&) {
    std::lock_guard lock(emitters->mutex);
    emitters->ids.push_back(std::this_thread::get_id());
  });
  // Spawned through the sidecar directly rather than start_tunnel, so the test controls when the
  // reader starts.
  auto command = running_.app().facility<tavlin_shell::Sidecar>().command("tavlin");
  ASSERT_TRUE(command);
  command->args({"http", "3000", "--json"});
  auto spawned = command->spawn();
  ::unsetenv("TAVLIN_DEV_FLOOD_LINES");
  ASSERT_TRUE(spawned);
  // The ready line and a flood behind it are waiting when the reader starts, as with a fast client.
  std::this_thread::sleep_for(300ms);
  // Called on this thread with events already queued; none of the hook calls may run here, so
  // read_cli_output must hand them to its reader task.
  tunnel::read_cli_output(running_.app(), std::move(spawned->events), state().generation());
  {
    std::lock_guard lock(emitters->mutex);
    EXPECT_TRUE(std::find(emitters->ids.begin(), emitters->ids.end(), std::this_thread::get_id()) == emitters->ids.end());
  }
  EXPECT_TRUE(recorder_.wait_for("event", "tavlin://ready"));
  (void)spawned->child.kill();
}

TEST_F(Supervisor, StopKillsTheClientAndItsHelpersSilently) {
  // A helper in a session of its own whose parent is gone (a daemon) ends too.
  for (const char* scenario : {"ready", "helper,ready", "setsid-helper,ready"}) {
    SCOPED_TRACE(scenario);
    recorder_.clear();
    ::setenv("TAVLIN_DEV_SCENARIO", scenario, 1);
    ASSERT_TRUE(start());
    ASSERT_TRUE(recorder_.wait_for("event", "tavlin://ready"));
    std::vector<pid_t> pids{child_pid()};
    // Besides the client itself, each helper scenario reports its helper's pid in a log line, so
    // every process the stop must end is collected.
    for (const Json& line : log_lines()) pids.push_back(Json::parse(line.get<std::string>())["pid"].get<pid_t>());
    recorder_.clear();
    EXPECT_EQ(*running_.invoke("stop_tunnel"), Json(nullptr));
    for (pid_t pid : pids) EXPECT_TRUE(gone(pid)) << pid;
    EXPECT_TRUE(readers_settle_to(0));
    // Cleared just before the stop, so an empty list means the stop sent no stopped event and no
    // notification.
    EXPECT_TRUE(recorder_.records().empty());
    EXPECT_EQ(tunnel_state(), (Json{{"running", false}, {"ready", nullptr}}));
  }
}

TEST_F(Supervisor, StartingAgainReplacesTheRunningClientWithoutAStopEvent) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(recorder_.wait_for("event", "tavlin://ready"));
  pid_t first = child_pid();
  // A second start with a different config must end the first client without the stop events an
  // exit would bring.
  ASSERT_TRUE(start(Json::parse(R"({"config":{"protocol":"tcp","port":22}})")));
  EXPECT_TRUE(gone(first));
  ASSERT_TRUE(recorder_.wait_for("notification", "Tunnel live") && recorder_.wait_for("event", "tavlin://ready"));
  // The notification can arrive before the second ready event, so this waits for both ready events
  // to be recorded.
  for (int i = 0; i < 100 && events("tavlin://ready").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(readers_settle_to(1));  // the first client's task has ended, silently
  EXPECT_THAT(names("event"), ElementsAre("tavlin://ready", "tavlin://ready"));
  EXPECT_EQ(events("tavlin://ready")[1].payload["url"], "tcp://127.0.0.1:22");
  EXPECT_EQ(tunnel_state()["running"], true);
  EXPECT_NE(child_pid(), first);
}

TEST_F(Supervisor, AClientEndingOnItsOwnIsReportedWhateverItsCode) {
  struct Case {
    const char* code;
    bool unwatchable;  // SIGCHLD ignored: the system reaps the client and waiting for it fails
  };
  for (const Case& c : {Case{"0", false}, Case{"3", false}, Case{"0", true}}) {
    SCOPED_TRACE(std::string(c.code) + (c.unwatchable ? " unwatchable" : ""));
    recorder_.clear();
    ::setenv("TAVLIN_DEV_SCENARIO", "ready,exit", 1);
    ::setenv("TAVLIN_DEV_EXIT_CODE", c.code, 1);
    // With SIGCHLD ignored the system reaps the client itself, so waiting for its exit fails; the
    // end must still be reported.
    if (c.unwatchable) std::signal(SIGCHLD, SIG_IGN);
    ASSERT_TRUE(start());
    bool disconnected = recorder_.wait_for("notification", "Tunnel disconnected").has_value();
    // Restored before the assertion so a failure cannot leave SIGCHLD ignored for later cases and
    // tests.
    std::signal(SIGCHLD, SIG_DFL);
    ASSERT_TRUE(disconnected);
    auto records = recorder_.records();
    // The records are the live notification, the ready event, the stopped event and the
    // disconnected notification, whatever the exit code.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].name, "tavlin://stopped");
    EXPECT_EQ(records[2].payload, Json(nullptr));
    EXPECT_EQ(records[3].payload["body"], "The Tavlin tunnel has stopped.");
    EXPECT_EQ(tunnel_state(), (Json{{"running", false}, {"ready", nullptr}}));
  }
}

TEST_F(Supervisor, ErrorLineNotifiesThenEmitsAndChangesNoState) {
  ::setenv("TAVLIN_DEV_SCENARIO", "ready,error", 1);
  ::setenv("TAVLIN_DEV_ERROR_MESSAGE", "subdomain taken", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(recorder_.wait_for("event", "tavlin://error"));
  auto records = recorder_.records();
  // Records 0 and 1 come from the ready line; the error line adds its notification, then its
  // event.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].name, "Tunnel error");
  EXPECT_EQ(records[2].payload["body"], "subdomain taken");
  EXPECT_EQ(records[3].payload, Json("subdomain taken"));
  EXPECT_EQ(tunnel_state()["running"], true);
  EXPECT_EQ(tunnel_state()["ready"]["url"], "http://127.0.0.1:3000");
}

TEST_F(Supervisor, OutputLinesBecomeLogEventsOnlyWhenTheyCarrySomething) {
  ::setenv("TAVLIN_DEV_SCENARIO", "stderr,noise,ready", 1);
  ASSERT_TRUE(start());
  ASSERT_TRUE(recorder_.wait_for("event", "tavlin://ready"));
  // Polls until the three expected log lines have arrived, about two seconds at most.
  for (int i = 0; i < 200 && log_lines().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  // The stderr line arrives on its own stream, so only the stdout lines keep their order. Its
  // bytes FF FE C3 28 become three replacement characters and "(", untrimmed.
  auto logs = log_lines();
  EXPECT_THAT(logs, ::testing::UnorderedElementsAre(
                        Json("tavlin: stand-in log line with bad bytes \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD( here\n"),
                                                    Json(R"({"status":"connecting","target":"127.0.0.1:3000"})"),
                                                    Json(R"({"status":"registering"})")));
  // Only the ready line notifies; stderr and other output lines raise no notification.
  EXPECT_EQ(names("notification").size(), 1u);
}

TEST_F(Supervisor, ClientGetsItsArgumentsHomeAndTokenThroughTheEnvironment) {
  ::setenv("TAVLIN_DEV_SCENARIO", "echo", 1);
  // Without a stored token the start is anonymous, whatever the application itself inherited.
  ::setenv("TAVLIN_TOKEN", "tvl_inherited", 1);
  std::vector<std::string> log;
  // Collects every log line, so the test can check that the stored token never appears in the log.
  int sink = tavlin_shell::log::add_sink([&](std::string_view line) { log.emplace_back(line); });
  Json config = Json::parse(R"({"config":{"protocol":"http","port":8080,"subdomain":" demo "}})");

  ASSERT_TRUE(start(config));
  auto echo = recorder_.wait_for("event", "tavlin://log");
  ASSERT_TRUE(echo);
  Json anonymous = Json::parse(echo->payload.get<std::string>());
  // The subdomain is trimmed, the default inspect port 4040 is added, and --json comes last.
  EXPECT_EQ(anonymous["args"], Json::parse(R"(["http","8080","--subdomain","demo","--inspect","4040","--json"])"));
  EXPECT_EQ(anonymous["env"], (Json{{"TAVLIN_HOME", home_.cli_home().string()}, {"TAVLIN_TOKEN", nullptr}}));
  EXPECT_TRUE(fs::is_directory(home_.cli_home()));

  // A token file with only whitespace counts as no token; a padded token is trimmed before it is
  // passed.
  for (const char* stored : {" \n", " tvl_secret\n"}) {
    recorder_.clear();
    std::ofstream(home_.cli_home() / "token") << stored;
    ASSERT_TRUE(start(config));
    auto again = recorder_.wait_for("event", "tavlin://log");
    ASSERT_TRUE(again);
    Json token = Json::parse(again->payload.get<std::string>())["env"]["TAVLIN_TOKEN"];
    EXPECT_EQ(token, std::string(stored) == " \n" ? Json(nullptr) : Json("tvl_secret"));
  }
  ::unsetenv("TAVLIN_TOKEN");
  tavlin_shell::log::remove_sink(sink);
  std::vector<std::string> start_lines;
  for (const auto& line : log) {
    EXPECT_EQ(line.find("tvl_secret"), std::string::npos);
    // Keeps the text from "][tavlin" on, which drops the varying prefix before it.
    if (line.find("start_tunnel:") != std::string::npos) start_lines.push_back(line.substr(line.find("][tavlin")));
  }
  // One line per start: the first two run anonymous, with no file and with a blank one, and the
  // third runs with the stored token.
  EXPECT_THAT(start_lines, ElementsAre("][tavlin_desktop_lib::tunnel][INFO] start_tunnel: anonymous (no stored token)",
                                       "][tavlin_desktop_lib::tunnel][INFO] start_tunnel: anonymous (no stored token)",
                                       "][tavlin_desktop_lib::tunnel][INFO] start_tunnel: authenticated (account-bound)"));
}

TEST_F(Supervisor, InspectorUrlFollowsTheLatestReadyLineAcrossStops) {
  ::setenv("TAVLIN_DEV_INSPECTOR", "1", 1);
  ASSERT_TRUE(start(Json::parse(R"({"config":{"protocol":"http","port":3000,"inspect_port":5050}})")));
  ASSERT_TRUE(recorder_.wait_for("event", "tavlin://ready"));
  // The inspector URL from the last ready line, with port 5050, outlives the stop.
  ASSERT_TRUE(running_.invoke("stop_tunnel"));
  ASSERT_TRUE(running_.invoke("open_inspector"));
  EXPECT_THAT(names("open_url"), ElementsAre("http://127.0.0.1:5050"));
  ::unsetenv("TAVLIN_DEV_INSPECTOR");
  recorder_.clear();
  // A new ready line that reports no inspector brings open_inspector back to the default port
  // 4040.
  ASSERT_TRUE(start());
  ASSERT_TRUE(recorder_.wait_for("event", "tavlin://ready"));
  ASSERT_TRUE(running_.invoke("open_inspector"));
  EXPECT_THAT(names("open_url"), ElementsAre("http://127.0.0.1:4040"));
}

TEST_F(Supervisor, ConfigThatCannotBeReadStartsNothing) {
  // 70000 is above 65535, the largest u16, so the config is refused before anything runs.
  auto answer = start(Json::parse(R"({"config":{"protocol":"http","port":70000}})"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid args `config` for command `start_tunnel`: invalid value: integer `70000`, expected u16");
  auto bytes = running_.invoke("start_tunnel", tavlin_shell::Bytes{'{', '}'});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(),
            "invalid args `config` for command `start_tunnel`: command start_tunnel expected a value for key config but "
            "the IPC call used a bytes payload");
  // Still 0: refused arguments neither stop a client nor spawn one.
  EXPECT_EQ(state().generation(), 0u);

  // A NUL would reach the client as a shorter text: refused by name, and no client runs.
  auto nul = start(Json::parse(R"({"config":{"protocol":"http","port":3000,"subdomain":"ab\u0000--json"}})"));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "invalid args `config` for command `start_tunnel`: `subdomain` must not contain a NUL character");
  EXPECT_EQ(state().generation(), 0u);
  fs::create_directories(home_.cli_home());
  // A NUL in the stored token is caught when the environment is built, so the start fails and no
  // client is spawned.
  std::ofstream(home_.cli_home() / "token", std::ios::binary) << std::string("tok\0en", 6);
  auto token = start();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "the environment variable TAVLIN_TOKEN must not contain a NUL character");
  EXPECT_EQ(child_pid(), -1);
  EXPECT_EQ(tunnel_state(), (Json{{"running", false}, {"ready", nullptr}}));
}
