// The harness end to end: JSON lines in, the real application's answers and effects out.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavlin_test/temp_home.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Each test writes its script to a file under a fresh temporary home, runs the harness executable
// once per script through the shell, and reads back one JSON value per output line.
class Harness : public ::testing::Test {
 protected:
  // The tests set these variables with setenv and the harness inherits them through std::system,
  // so each is cleared here; otherwise a value set by one test would stay in the process for the
  // tests after it.
  Harness() {
    ::unsetenv("TAVLIN_DEV_SCENARIO");
    ::unsetenv("TAVLIN_DEV_READY_DELAY_MS");
    ::unsetenv("TAVLIN_DEV_EXIT_DELAY_MS");
  }

  // Runs the harness on `lines`; answers its output lines and sets `status_`.
  std::vector<Json> run(const std::vector<std::string>& lines, const std::string& options = "") {
    // The temporary holds the lines joined with a newline after each, so the last line is
    // terminated too; the stream is flushed and closed before the command runs.
    std::ofstream(root_ / "in.jsonl") << [&] {
      std::string all;
      for (const auto& line : lines) all += line + "\n";
      return all;
    }();
    // The options go in unquoted, so a path passed in them must not contain spaces; the harness
    // reads its input from the file and writes its output to another.
    std::string command = std::string(TAVLIN_HARNESS) + " " + options + " < " + (root_ / "in.jsonl").string() +
                          " > " + (root_ / "out.jsonl").string();
    // std::system returns a wait status rather than the bare exit code, but 0 still means the
    // harness exited with 0.
    status_ = std::system(command.c_str());
    std::vector<Json> out;
    std::ifstream in(root_ / "out.jsonl");
    // Every output line must be a JSON value, or Json::parse throws and the test fails with that
    // exception.
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Output lines without the log lines.
  static std::vector<Json> without_logs(const std::vector<Json>& lines) {
    // A line counts as a log line when it is an object with a "log" key; answers, events and every
    // other kind of line are kept in their order.
    std::vector<Json> out;
    for (const auto& line : lines) {
      if (!line.contains("log")) out.push_back(line);
    }
    return out;
  }

  // home_ is declared before root_ so that it is built first; root_'s initializer reads it.
  tavlin_test::TempHome home_;
  fs::path root_ = home_.root();
  // Stays -1 until run has been called once.
  int status_ = -1;
};

}  // namespace

// The script's invoke lines run in order, and wait_event blocks the script until the named event
// arrives or timeout_ms passes.
TEST_F(Harness, DrivesATunnelFromStartToStop) {
  // The start's answer travels to the main thread; a moment's delay keeps the ready line after it.
  ::setenv("TAVLIN_DEV_READY_DELAY_MS", "300", 1);
  auto out = run({
      R"({"invoke":"auth_status"})",
      R"({"invoke":"start_tunnel","args":{"config":{"protocol":"http","port":3000}}})",
      R"({"wait_event":"tavlin://ready","timeout_ms":5000})",
      R"({"invoke":"tunnel_state"})",
      R"({"invoke":"open_inspector"})",
      R"({"invoke":"stop_tunnel"})",
      R"({"invoke":"tunnel_state"})",
  });
  // A non-zero status would mean the harness itself failed; an error from the application is an
  // output line, not a status.
  EXPECT_EQ(status_, 0);
  // The notification's icon is expected in an icons directory next to the harness executable.
  std::string icon = (fs::path(TAVLIN_HARNESS).parent_path() / "icons" / "128x128.png").string();
  Json ready = {{"url", "http://127.0.0.1:3000"}, {"host", "127.0.0.1:3000"}, {"target", "127.0.0.1:3000"}, {"inspector", nullptr}};
  Json event = {{"kind", "ready"}};
  // update adds the ready fields after "kind", so the event payload is {"kind":"ready", url, host,
  // target, inspector} in that order.
  event.update(ready);
  // open_inspector prints its open_url line before its own null answer, and stop_tunnel answers
  // null before the final state shows nothing running.
  std::vector<Json> expected = {
      {{"answer", false}},
      {{"answer", nullptr}},
      {{"notification", {{"title", "Tunnel live"}, {"body", "http://127.0.0.1:3000"}, {"icon", icon}}}},
      {{"event", "tavlin://ready"}, {"payload", event}},
      {{"answer", {{"running", true}, {"ready", ready}}}},
      {{"open_url", "http://127.0.0.1:4040"}},
      {{"answer", nullptr}},
      {{"answer", nullptr}},
      {{"answer", {{"running", false}, {"ready", nullptr}}}},
  };
  EXPECT_EQ(without_logs(out), expected);
  // The start's log line, in the front's format.
  bool logged = false;
  for (const auto& line : out) {
    if (line.contains("log")) {
      // Only the end of the line is compared, so whatever the log line puts before the bracketed
      // target does not affect the test.
      logged = logged || line["log"].get<std::string>().ends_with(
                             "[tavlin_desktop_lib::tunnel][INFO] start_tunnel: anonymous (no stored token)");
    }
  }
  EXPECT_TRUE(logged);
}

TEST_F(Harness, RejectsUnknownNamesAndBadArgumentsAndReportsTimeouts) {
  // 60000 opening brackets followed by as many closing ones: a well-formed value nested far deeper
  // than the argument decoder accepts.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  // No tunnel is started, so the final wait has nothing to receive and must end with a timeout
  // line after 50 ms.
  auto out = without_logs(run({
      R"({"invoke":"Login"})",
      R"({"invoke":"start_tunnel","bytes":"{}"})",
      R"({"invoke":"start_tunnel","args":{"config":null}})",
      R"({"invoke":"start_tunnel"})",
      R"({"invoke":"start_tunnel","args":{"config":)" + deep + "}}",
      R"({"wait_event":"tavlin://ready","timeout_ms":50})",
  }));
  // Each rejected line becomes an error line and the script goes on, so the harness still exits
  // with 0.
  EXPECT_EQ(status_, 0);
  const std::string prefix = "invalid args `config` for command `start_tunnel`: ";
  std::vector<Json> expected = {
      {{"error", "Command Login not found"}},
      {{"error", prefix + "command start_tunnel expected a value for key config but the IPC call used a bytes payload"}},
      {{"error", prefix + "invalid type: null, expected struct TunnelConfig"}},
      {{"error", prefix + "command start_tunnel missing required key config"}},
      {{"error", prefix + "nested too deeply"}},
      {{"timeout", "tavlin://ready"}},
  };
  // A wrong command name, a bytes payload, a null config, a missing config and an over-deep config
  // each map, in order, to one error.
  EXPECT_EQ(out, expected);
}

// The "exit" scenario makes the client end by itself 300 ms after starting; the second run points
// the harness at a resource directory with nothing in it.
TEST_F(Harness, AClientEndingOnItsOwnAndAMissingClient) {
  ::setenv("TAVLIN_DEV_SCENARIO", "exit", 1);
  ::setenv("TAVLIN_DEV_EXIT_DELAY_MS", "300", 1);  // after the start's answer
  auto out = without_logs(run({
      R"({"invoke":"start_tunnel","args":{"config":{"protocol":"tcp","port":22}}})",
      R"({"wait_event":"tavlin://stopped","timeout_ms":5000})",
      R"({"invoke":"tunnel_state"})",
  }));
  // The notification follows the event on the reader's thread; the next answer may come first.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1], (Json{{"event", "tavlin://stopped"}, {"payload", nullptr}}));
  // The last two lines, the state answer and the notification, are checked as a set because the
  // notification follows the event on another thread.
  EXPECT_THAT(std::vector<Json>(out.begin() + 2, out.end()),
              ::testing::UnorderedElementsAre(Json{{"answer", {{"running", false}, {"ready", nullptr}}}},
                                              ::testing::Truly([](const Json& line) {
                                                return line.contains("notification") &&
                                                       line["notification"]["title"] == "Tunnel disconnected";
                                              })));

  // The directory must exist but stay empty, so starting the client fails with the OS's "not
  // found" error instead of an error about the option.
  fs::create_directories(root_ / "empty");
  out = without_logs(run({R"({"invoke":"start_tunnel","args":{"config":{"protocol":"tcp","port":22}}})"},
                         "--resource-dir " + (root_ / "empty").string()));
  EXPECT_EQ(out, (std::vector<Json>{{{"error", "No such file or directory (os error 2)"}}}));
}

// The same three calls must behave identically with no options and with "--run".
TEST_F(Harness, BothModesComposeTheApplicationAsTheExecutableDoes) {
  // Both modes must create this entry through the autostart plugin, so it is removed at the start
  // of each pass; otherwise the second pass would find the first pass's file.
  const fs::path autostart_entry = root_ / "XDG_CONFIG_HOME" / "autostart" / "Tavlin.desktop";
  for (const char* options : {"", "--run"}) {
    // Labels any failure in this pass with its mode; the empty string marks the default mode.
    SCOPED_TRACE(options);
    fs::remove(autostart_entry);
    auto out = run({R"({"invoke":"plugin:autostart|enable"})", R"({"invoke":"plugin:process|exit","args":{"code":0}})",
                    R"({"invoke":"plugin:store|load","args":{"path":"cli-home/token"}})"},
                   options);
    // The denied exit call and the refused store path are errors, not an exit, so the harness runs
    // to the end of its input and returns 0.
    EXPECT_EQ(status_, 0);
    EXPECT_EQ(without_logs(out),
              (std::vector<Json>{{{"answer", nullptr}},
                                 {{"error", "Command plugin:process|exit not allowed"}},
                                 // The client's home, with its token, is not the page's to write.
                                 {{"error", "invalid store path \"cli-home/token\": the directory cli-home is not open to the store"}}}));
    EXPECT_TRUE(fs::exists(autostart_entry));
    // Both modes must create the log file under the state home.
    EXPECT_TRUE(fs::exists(root_ / "XDG_STATE_HOME" / "dev.tavlin.desktop" / "Tavlin.log"));
    if (std::string(options) != "--run") continue;
    // The run mode's setup hook writes its lines as the executable's does.
    std::vector<std::string> logs;
    for (const auto& line : out) {
      // The first 22 characters of each log line are dropped, so only the part from the bracketed
      // target onward is compared with the expected text.
      if (line.contains("log")) logs.push_back(line["log"].get<std::string>().substr(22));
    }
    EXPECT_THAT(logs, ::testing::ElementsAre(
                          "[tavlin_desktop_lib::app_nap][INFO] App Nap disabled via NSProcessInfo background activity",
                          "[tavlin_desktop_lib::webkit_config][INFO] WebKit inactiveSchedulingPolicy set to None",
                          "[tavlin_desktop_lib][INFO] Tavlin v2.2.1 starting"));
  }
}

namespace {

// The printed windows, in order.
std::vector<Json> windows(const std::vector<Json>& lines) {
  // Keeps only the window objects, in output order, so callers can index the panel's states
  // without counting the other lines.
  std::vector<Json> out;
  for (const auto& line : lines) {
    if (line.contains("window")) out.push_back(line["window"]);
  }
  return out;
}

}  // namespace

TEST_F(Harness, ATrayClickShowsThePanelUnderTheIconAndASecondClickHidesIt) {
  // layout sets the screen, click is the tray click sent twice, and top_left is the expected frame
  // origin after the first click.
  struct Case {
    const char* layout;
    const char* click;
    Json top_left;
  };
  const Case cases[] = {
      // One monitor of 3600 x 1800 at scale 2, the icon at (2000, 0) sized 44 x 48, a panel 400
      // points wide: left 1000 + 11 - 200, top 24 - 6, then flipped against 1800 / 2.
      {R"({"screen":{"monitors":[{"name":"built-in","frame":[0,0,3600,1800],"visible_frame":[0,48,3600,1752],"scale":2.0}],"tray_rect":[2000,0,44,48]}})",
       R"({"tray_click":{"button":"left","state":"up"}})", Json::array({811.0, 882.0})},
      // The click's own rectangle picks the second monitor (scale 2) by its centre; the flip uses
      // the primary's height.
      {R"({"screen":{"monitors":[{"name":"left","frame":[0,0,1920,1080],"visible_frame":[0,0,1920,1080],"scale":1.0},{"name":"right","frame":[1920,0,2560,1440],"visible_frame":[1920,0,2560,1440],"scale":2.0}],"tray_rect":[100,0,44,48]}})",
       R"({"tray_click":{"button":"left","state":"up","rect":[3000,0,44,48]}})", Json::array({1311.0, 1062.0})},
  };
  for (const Case& c : cases) {
    // The script is click, look, click, look, so shown[0] is the panel after the first click and
    // shown[1] after the second.
    auto shown = windows(run({c.layout, c.click, R"({"window":"main"})", c.click, R"({"window":"main"})"}, "--run"));
    EXPECT_EQ(status_, 0);
    ASSERT_EQ(shown.size(), 2u) << c.layout;
    EXPECT_EQ(shown[0]["visible"], true);
    EXPECT_EQ(shown[0]["frame_top_left"], c.top_left);
    EXPECT_EQ(shown[0]["size"], Json::array({400.0, 500.0}));
    // The last message the panel received must be the move to the same point, with both
    // coordinates written as integers.
    std::string moved = "setFrameTopLeftPoint: (" + std::to_string(c.top_left[0].get<int>()) + ", " +
                        std::to_string(c.top_left[1].get<int>()) + ")";
    EXPECT_EQ(shown[0]["messages"].back(), moved);
    EXPECT_EQ(shown[1]["visible"], false);
    // The second click hides the panel by ordering it out, not by moving it.
    EXPECT_EQ(shown[1]["messages"].back(), "orderOut: nil");
  }
}

// A tunnel is started first so that the inspector and stop rows have something to act on; the tray
// and clipboard lines each read the current state back.
TEST_F(Harness, EachTrayMenuItemDoesWhatItsRowSays) {
  auto out = run(
      {
          R"({"invoke":"start_tunnel","args":{"config":{"protocol":"http","port":3000}}})",
          R"({"wait_event":"tavlin://ready","timeout_ms":5000})",
          R"({"menu":"inspector"})",
          R"({"menu":"stop"})",
          R"({"invoke":"tunnel_state"})",
          R"({"menu":"show"})",
          R"({"window":"main"})",
          R"({"menu":"start"})",
          R"({"menu":"settings"})",
          R"({"menu":"about"})",
          R"({"tray":null})",
          R"({"menu":"log_warn"})",
          R"({"tray":null})",
          R"({"menu":"log_trace"})",
          R"({"tray":null})",
          R"({"menu":"copy_log_path"})",
          R"({"clipboard":null})",
          R"({"menu":"quit"})",
      },
      "--run");
  EXPECT_EQ(status_, 0);
  std::vector<Json> seen;
  for (const auto& line : without_logs(out)) {
    // Notifications and the ready event are dropped, and each window is reduced to whether it is
    // visible, so only each row's own effect is compared.
    if (line.contains("notification") || line.value("event", "") == "tavlin://ready") continue;
    if (line.contains("window")) {
      seen.push_back({{"visible", line["window"]["visible"]}});
    } else {
      seen.push_back(line);
    }
  }
  std::string log_file = (root_ / "XDG_STATE_HOME" / "dev.tavlin.desktop" / "Tavlin.log").string();
  // The three tray reads show one checked log level at a time: log_error before any change, then
  // the level just chosen.
  std::vector<Json> expected = {
      {{"answer", nullptr}},
      {{"open_url", "http://127.0.0.1:4040"}},
      {{"answer", {{"running", false}, {"ready", nullptr}}}},
      {{"event", "tray:navigate"}, {"payload", "overview"}},
      {{"visible", true}},
      {{"event", "tray:navigate"}, {"payload", "overview"}},
      {{"event", "tray:navigate"}, {"payload", "settings"}},
      {{"event", "tray:navigate"}, {"payload", "settings"}},
      {{"event", "tray:about"}, {"payload", nullptr}},
      {{"tray", {{"checked", {"log_error"}}}}},
      {{"tray", {{"checked", {"log_warn"}}}}},
      {{"tray", {{"checked", {"log_trace"}}}}},
      {{"clipboard", log_file}},
      {{"exit", 0}},
  };
  EXPECT_EQ(seen, expected);
  // The last log level chosen, trace, is the only setting saved to the settings file under the
  // data home.
  std::ifstream settings(root_ / "XDG_DATA_HOME" / "dev.tavlin.desktop" / "settings.json");
  EXPECT_EQ(Json::parse(settings), (Json{{"logLevel", "trace"}}));
}

TEST_F(Harness, AQuitEndsTheHarnessWithTheApplicationsStatusInBothModes) {
  for (const char* options : {"", "--run"}) {
    // Quit makes the harness print the application's exit status and end with that status, in both
    // modes.
    auto out = without_logs(run({R"({"menu":"quit"})"}, options));
    EXPECT_EQ(status_, 0) << options;
    EXPECT_EQ(out, (std::vector<Json>{{{"exit", 0}}})) << options;
  }
  // Ended by its input, the harness prints no exit line.
  EXPECT_EQ(without_logs(run({R"({"clipboard":null})"})), (std::vector<Json>{{{"clipboard", nullptr}}}));
  // A first line reads the screen after the setup hook has built the tray.
  EXPECT_EQ(without_logs(run({R"({"tray":null})"}, "--run")),
            (std::vector<Json>{{{"tray", {{"checked", {"log_error"}}}}}}));
}

// Each case opens the panel with a tray click, resizes it, and reads its size back; the width
// stays 400 throughout.
TEST_F(Harness, ResizeToKeepsThePanelHeightInItsBoundsAndRefusesText) {
  struct Case {
    const char* args;
    Json answer;
    Json size;
  };
  // 50 is raised to the 120 floor and 2000 is capped at 1080 - 48 = 1032; the string is rejected
  // and the panel keeps its default 500.
  const Case cases[] = {
      {R"({"height":50})", {{"answer", nullptr}}, Json::array({400.0, 120.0})},
      // No taller than the default screen (1080 high) holds, less its 48-point margin.
      {R"({"height":2000})", {{"answer", nullptr}}, Json::array({400.0, 1032.0})},
      {R"({"height":"300"})",
       {{"error", "invalid args `height` for command `resize_to`: invalid type: string \"300\", expected f64"}},
       Json::array({400.0, 500.0})},
  };
  for (const Case& c : cases) {
    // The default mode: the panel commands reach the same screen as the tray.
    auto out = without_logs(run({R"({"tray_click":{"button":"left","state":"up"}})",
                                 std::string(R"({"invoke":"resize_to","args":)") + c.args + "}", R"({"window":"main"})"}));
    // Exactly two non-log lines are expected: the resize answer or error, then the window.
    ASSERT_EQ(out.size(), 2u) << c.args;
    EXPECT_EQ(out[0], c.answer);
    EXPECT_EQ(out[1]["window"]["size"], c.size) << c.args;
  }
}
