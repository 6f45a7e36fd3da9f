/*
 * Runs start() end to end on the headless backend and checks what a start shows: the setup hook's
 * log lines and activation policy, status 101 with the reason for failures before or in the loop,
 * the tunnel client stopped when the application ends, the access check on page commands, the
 * opener's scopes, one store shared by native code and the page, and the executable ending without
 * a display. StartupTest gives each test a fresh HOME and XDG directories. StartedApp runs start()
 * on its own thread, takes the App from CapturingBackend's ready(), calls commands from the test
 * thread and ends the loop with exit(0).
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "startup/run.hpp"
#include "startup/testing/test_app.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/facilities.hpp"
#include "tavlin_shell/ui/headless.hpp"
#include "tavlin_test/processes.hpp"
#include "tunnel/tunnel.hpp"

namespace tavlin_desktop_lib {
namespace {
namespace fs = std::filesystem;
namespace platform = tavlin_shell::platform;
using tavlin_shell::Json;
using tavlin_base::Result;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by pid so test processes running side by side get separate directories; remove_all
    // clears anything left by an earlier process with the same pid.
    root_ = fs::temp_directory_path() / ("tavlin_startup_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (root_ / name).c_str(), 1);
    }
  }
  void TearDown() override { fs::remove_all(root_); }

  // The paths where the application keeps settings.json and its log under the temporary XDG
  // directories; the tests read them after the application ends.
  fs::path data_dir() const { return root_ / "XDG_DATA_HOME" / "dev.tavlin.desktop"; }
  fs::path log_file() const { return root_ / "XDG_STATE_HOME" / "dev.tavlin.desktop" / "Tavlin.log"; }

  fs::path root_;
};

// A context over an empty page table, used as the ContextBuilder of most starts.
Result<AppContext> plain_context() { return build_context(tavlin_shell::assets::EmbeddedAssets({})); }

// Remembers the App when the loop becomes ready, so the test can call into it and end it.
class CapturingBackend : public tavlin_shell::headless::HeadlessBackend {
 public:
  CapturingBackend(tavlin_shell::headless::Observers observers,
                   std::shared_ptr<tavlin_shell::ui::headless::Screen> screen, std::promise<tavlin_shell::App*>& ready)
      : HeadlessBackend(std::move(observers), std::move(screen)), ready_(ready) {}
  // Hands the App to the StartedApp constructor, which waits on the matching future; a promise
  // takes one value only.
  Result<void> ready(tavlin_shell::App& app) override {
    ready_.set_value(&app);
    return {};
  }

 private:
  std::promise<tavlin_shell::App*>& ready_;
};

// start() on a thread of its own with the headless shell, recording what it shows.
class StartedApp {
 public:
  // Blocks on ready.get() until the backend's ready() has run, so app_ is set before any test uses
  // it.
  StartedApp() {
    std::future<tavlin_shell::App*> ready = ready_.get_future();
    main_ = std::thread([this] {
      // status_ is written on the loop's thread and read by stop() only after join, so it needs no
      // lock.
      status_ = start(plain_context, [this](const AppContext&) {
        tavlin_shell::headless::Observers observers;
        observers.open_url = [this](const std::string& url) { record("open_url " + url); };
        // The setup hook's call arrives here as the record "policy main 2", which the other tests
        // expect as the first record.
        observers.scheduling_policy = [this](const std::string& window, platform::InactiveSchedulingPolicy policy) {
          record("policy " + window + " " + std::to_string(static_cast<int>(policy)));
        };
        observers.page_message = [this](const std::string& window, std::uint64_t handler, const Json& message) {
          record("message " + window + " " + std::to_string(handler) + " " + message.dump());
        };
        observers.restart = [this] { record("restart"); };
        return Result<std::unique_ptr<tavlin_shell::Backend>>(
            std::make_unique<CapturingBackend>(std::move(observers), screen_, ready_));
      });
    });
    app_ = ready.get();
  }
  ~StartedApp() { stop(); }

  // Ending twice is harmless: after the first join the thread is not joinable, so the destructor's
  // call only answers status_.
  int stop() {
    if (main_.joinable()) {
      app_->exit(0);
      main_.join();
    }
    return status_;
  }
  tavlin_shell::App& app() { return *app_; }
  tavlin_shell::ui::headless::Screen& screen() { return *screen_; }

  Result<Json> invoke(const std::string& name, Json args = Json::object(), const std::string& window = "main",
                      bool local = true) {
    // The window and local flag are passed on so a test can pose as another window or as remote
    // content.
    return testing::invoke_from_page(*app_, name, std::move(args), window, local);
  }

  std::vector<std::string> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(text));
  }

  std::shared_ptr<tavlin_shell::ui::headless::Screen> screen_ = std::make_shared<tavlin_shell::ui::headless::Screen>();
  std::promise<tavlin_shell::App*> ready_;
  tavlin_shell::App* app_ = nullptr;
  std::thread main_;
  int status_ = -1;
  std::mutex mutex_;
  std::vector<std::string> records_;
};

std::vector<std::string> lines_without_time(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Keeps only lines with a timestamp prefix and drops its 22 characters: "[YYYY-MM-DD]" is 12
    // and "[HH:MM:SS]" is 10.
    if (line.starts_with("[20")) lines.push_back(line.substr(22));  // "[YYYY-MM-DD][HH:MM:SS]"
  }
  return lines;
}

// A file that cannot be opened reads as empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stored level "error" is written before the start, so the tray applies it and the later info
// line never appears in either output.
TEST_F(StartupTest, SetupWritesItsThreeInfoLinesThenTheTrayAppliesTheStoredLevel) {
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "settings.json") << R"({"logLevel": "error"})";
  ::testing::internal::CaptureStdout();
  int status;
  {
    StartedApp started;
    ASSERT_TRUE(started.invoke("plugin:app|version"));  // queued behind the setup hook
    auto& app = started.app();
    EXPECT_EQ(app.facility<platform::Activation>().policy(), platform::ActivationPolicy::Accessory);
    EXPECT_NE(app.find_facility<platform::UpdaterFacility>(), nullptr);
    // Only the setup hook's policy record: nothing else was shown.
    EXPECT_EQ(started.records(), std::vector<std::string>{"policy main 2"});
    EXPECT_TRUE(started.screen().tray_icon("tray"));
    // The tray applied the stored level: info lines from now on are dropped.
    tavlin_shell::log::info("tavlin_desktop_lib", "after the tray");
    // Stopping inside the scope ends the loop while stdout is still being captured, so every line
    // the run writes is in `out`.
    status = started.stop();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  const std::vector<std::string> expected = {
      "[tavlin_desktop_lib::app_nap][INFO] App Nap disabled via NSProcessInfo background activity",
      "[tavlin_desktop_lib::webkit_config][INFO] WebKit inactiveSchedulingPolicy set to None",
      "[tavlin_desktop_lib][INFO] Tavlin v2.2.1 starting"};
  EXPECT_EQ(lines_without_time(read_file(log_file())), expected);
  EXPECT_EQ(lines_without_time(out), expected);
}

TEST_F(StartupTest, FailuresBeforeTheLoopRunsEndWithStatus101AndTheirReason) {
  // Replacing plugins with an empty object leaves no updater section, so the setup hook fails
  // inside app.run(); start() writes that reason without a prefix.
  auto failing_updater = [] {
    Result<AppContext> context = plain_context();
    context->config.plugins = Json::object();
    return context;
  };
  // The context still builds; with neither HOME nor XDG_STATE_HOME set, builder.build() fails,
  // which start() reports as "error while running".
  auto no_state_dir = [] {
    ::unsetenv("HOME");
    ::unsetenv("XDG_STATE_HOME");
    return plain_context();
  };
  struct Case {
    ContextBuilder build;
    std::string message;
  };
  // One case per stage of start(): the builder fails, the builder throws (caught on the context
  // thread), building the App fails, the setup hook fails in the loop.
  const Case cases[] = {
      {[] { return Result<AppContext>(tavlin_base::fail("version: bad text")); },
       "failed to create the application context: version: bad text\n"},
      {[]() -> Result<AppContext> { throw std::runtime_error("out of memory"); },
       "failed to create the application context: out of memory\n"},
      {no_state_dir,
       "error while running the Tavlin desktop app: unknown path: the home directory cannot be determined "
       "(HOME is not set)\n"},
      {failing_updater,
       "Failed to setup app: invalid configuration of the self-update facility: `plugins.updater` is not an object\n"},
  };
  for (const Case& c : cases) {
    // Re-run per case to restore HOME and XDG_STATE_HOME after no_state_dir unsets them and to
    // start from an empty directory.
    SetUp();
    ::testing::internal::CaptureStderr();
    int status = start(c.build, [](const AppContext&) {
      return Result<std::unique_ptr<tavlin_shell::Backend>>(std::make_unique<tavlin_shell::headless::HeadlessBackend>());
    });
    // 101 is kFailureStatus, the same for every stage.
    EXPECT_EQ(status, 101) << c.message;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST_F(StartupTest, QuittingOrRestartingStopsTheRunningClientFirst) {
  ::unsetenv("TAVLIN_DEV_SCENARIO");
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "quit");
    StartedApp started;
    ASSERT_TRUE(started.invoke("start_tunnel", Json::parse(R"({"config":{"protocol":"http","port":3000}})")));
    // The client's pid, while the tunnel runs, is what the test watches end.
    std::optional<pid_t> client = started.app().state<tunnel::TunnelState>().client_pid();
    ASSERT_TRUE(client);
    pid_t pid = *client;
    if (restart) {
      // Restart goes through the page command; quit goes through stop(), which makes the loop
      // answer 0.
      ASSERT_TRUE(started.invoke("plugin:process|restart"));
    } else {
      EXPECT_EQ(started.stop(), 0);
    }
    // This process lives on: only the application's own stop can have ended the client.
    EXPECT_TRUE(tavlin_test::ends_within(pid, std::chrono::seconds(3)));
  }
}

TEST_F(StartupTest, TheAccessCheckAdmitsThePagesCallsAndRefusesOthersBeforeAnyCodeRuns) {
  StartedApp started;
  struct Case {
    std::string name;
    Json args;
    std::string window;
    bool local;
    Json answer;        // when it succeeds
    std::string error;  // when it fails
  };
  const fs::path autostart_entry = root_ / "XDG_CONFIG_HOME" / "autostart" / "Tavlin.desktop";
  const Json log_args = {{"level", 4}, {"message", "careful"}, {"location", "f@x:1:2"}};
  // Order matters: listen answers id 1, which unlisten then removes; the updater call passes the
  // access check and fails only inside the command, so its text differs from the "not allowed"
  // refusals.
  const Case cases[] = {
      // Granted to the page in window main.
      {"plugin:app|version", {}, "main", true, "2.2.1", ""},
      {"plugin:log|log", log_args, "main", true, nullptr, ""},
      {"plugin:notification|is_permission_granted", {}, "main", true, true, ""},
      {"plugin:notification|request_permission", {}, "main", true, "granted", ""},
      {"plugin:event|listen", {{"event", "tavlin://ready"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}, "main", true, 1, ""},
      {"plugin:event|unlisten", {{"event", "tavlin://ready"}, {"eventId", 1}}, "main", true, nullptr, ""},
      {"plugin:store|load", {{"path", "presets.json"}}, "main", true, 1, ""},
      {"plugin:process|restart", {}, "main", true, nullptr, ""},
      {"plugin:updater|download_and_install", {{"onEvent", 3}, {"rid", 99}}, "main", true, nullptr,
       "no update with resource id 99 is waiting to be installed"},
      {"tunnel_state", {}, "main", true, {{"running", false}, {"ready", nullptr}}, ""},
      // Refused: not granted, another window, or remote content.
      {"plugin:process|exit", {{"code", 0}}, "main", true, nullptr, "Command plugin:process|exit not allowed"},
      {"plugin:clipboard-manager|read_text", {}, "main", true, nullptr, "Command plugin:clipboard-manager|read_text not allowed"},
      {"plugin:shell|open", {}, "main", true, nullptr, "Command plugin:shell|open not allowed"},
      {"plugin:opener|open_path", {}, "main", true, nullptr, "Command plugin:opener|open_path not allowed"},
      {"plugin:window|close", {}, "main", true, nullptr, "Command plugin:window|close not allowed"},
      {"plugin:nobody|knows", {}, "main", true, nullptr, "Command plugin:nobody|knows not allowed"},
      {"plugin:autostart|enable", {}, "other", true, nullptr,
       "Command plugin:autostart|enable not allowed in window `other` from local content"},
      {"plugin:autostart|enable", {}, "main", false, nullptr,
       "Command plugin:autostart|enable not allowed in window `main` from remote content"},
      {"tunnel_state", {}, "main", false, nullptr, "Command tunnel_state not allowed"},
  };
  for (const Case& c : cases) {
    // Cases written with {} hold a null Json and are sent as an empty object.
    Result<Json> answer = started.invoke(c.name, c.args.is_null() ? Json::object() : c.args, c.window, c.local);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer) << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }
  // Both refused enable calls came before the real one, so an entry here could only come from a
  // refusal.
  EXPECT_FALSE(fs::exists(autostart_entry)) << "a refused enable wrote the entry";
  // The headless restart observer only records, so the loop goes on and later calls still answer.
  EXPECT_EQ(started.records(), (std::vector<std::string>{"policy main 2", "restart"}));

  // Launch at login through the page, end to end.
  EXPECT_EQ(*started.invoke("plugin:autostart|is_enabled"), false);
  // Launch at login end to end: enable writes the entry under XDG_CONFIG_HOME and is_enabled
  // follows it.
  ASSERT_TRUE(started.invoke("plugin:autostart|enable"));
  EXPECT_TRUE(fs::exists(autostart_entry));
  EXPECT_EQ(*started.invoke("plugin:autostart|is_enabled"), true);
  ASSERT_TRUE(started.invoke("plugin:autostart|disable"));
  EXPECT_EQ(*started.invoke("plugin:autostart|is_enabled"), false);
}

TEST_F(StartupTest, TheOpenerOpensOnlyAddressesItsScopesAllow) {
  StartedApp started;
  struct Case {
    Json args;
    bool opened;
  };
  const Case cases[] = {
      {{{"url", "https://tavlin.dev/tokens?tab=new"}}, true},
      {{{"url", "http://127.0.0.1:4040"}}, true},
      {{{"url", "mailto:help@tavlin.dev"}}, true},
      {{{"url", "tel:+4912345"}}, true},
      {{{"url", "file:///etc/passwd"}}, false},
      {{{"url", "ftp://tavlin.dev/x"}}, false},
      {{{"url", "tcp://0.tcp.tavlin.dev:1234"}}, false},
      {{{"url", "https://tavlin.dev"}, {"with", "firefox"}}, false},
  };
  // The backend shows only allowed URLs, each after the setup hook's record, in the order opened.
  std::vector<std::string> expected_records = {"policy main 2"};
  for (const Case& c : cases) {
    const std::string url = c.args["url"];
    Result<Json> answer = started.invoke("plugin:opener|open_url", c.args);
    if (c.opened) {
      EXPECT_TRUE(answer) << url << ": " << answer.error();
      expected_records.push_back("open_url " + url);
    } else {
      ASSERT_FALSE(answer) << url;
      // Compared by prefix because the refusal text may go on after the URL.
      EXPECT_TRUE(answer.error().starts_with("Not allowed to open url " + url)) << answer.error();
    }
  }
  EXPECT_EQ(started.records(), expected_records);
}

TEST_F(StartupTest, NativeCodeAndThePageShareOneStorePerFile) {
  StartedApp started;
  // The native side of the store facility; the page's store commands reach the same store per
  // file.
  auto stores = started.app().facility<platform::StoreFacility>().stores();
  ASSERT_TRUE(stores) << stores.error();
  ASSERT_TRUE((*stores)->set("settings.json", "logLevel", "debug"));  // as the tray's menu does

  Result<Json> rid = started.invoke("plugin:store|load", {{"path", "settings.json"}});
  ASSERT_TRUE(rid) << rid.error();
  // The page sees the value native code set without a save: get answers the value paired with
  // true.
  EXPECT_EQ(*started.invoke("plugin:store|get", {{"rid", *rid}, {"key", "logLevel"}}), Json::array({"debug", true}));
  ASSERT_TRUE(started.invoke("plugin:store|set", {{"rid", *rid}, {"key", "theme"}, {"value", "dark"}}));
  ASSERT_TRUE(started.invoke("plugin:store|save", {{"rid", *rid}}));

  // The page's set is visible to native code, and save writes both keys to the file on disk.
  EXPECT_EQ(*(*stores)->get("settings.json", "theme"), std::optional<Json>("dark"));
  Json saved = Json::parse(read_file(data_dir() / "settings.json"));
  EXPECT_EQ(saved, (Json{{"logLevel", "debug"}, {"theme", "dark"}}));
}

#ifdef TAVLIN_HAVE_EXECUTABLE
// An autostart entry on a session without a display starts the executable at every login: it must
// say why it cannot run and end, not run on unseen.
TEST_F(StartupTest, TheExecutableWithoutADisplaySaysSoAndEndsWithStatus1) {
  const std::string executable = std::string(TAVLIN_TEST_BIN_DIR) + "/tavlin_desktop";
  std::vector<std::string> environment;
  // The child gets this process's environment, including the temporary HOME and XDG variables from
  // SetUp, minus DISPLAY and WAYLAND_DISPLAY.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("DISPLAY=") && !text.starts_with("WAYLAND_DISPLAY=")) environment.emplace_back(text);
  }
  std::vector<char*> envp;
  // envp points into the strings of `environment`, which must stay alive until posix_spawn has
  // returned.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error go to files under root_, read after the process ends.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (root_ / "stdout").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (root_ / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  bool ended = tavlin_test::ends_within(pid, std::chrono::seconds(30));
  // Killed when still running so waitpid cannot block; waitpid reaps the child before any
  // assertion can return.
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ended) << "still running without a display; it wrote: " << read_file(root_ / "stdout");
  ASSERT_TRUE(WIFEXITED(status));
  // 1 is kNoDisplayStatus.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string said = read_file(root_ / "stderr");
  EXPECT_TRUE(said.starts_with("Tavlin cannot start without a display: ")) << said;
  EXPECT_EQ(read_file(root_ / "stdout"), "");
  // With the inherited temporary XDG_STATE_HOME, this is where the child would have logged; it
  // ended before writing a log.
  EXPECT_FALSE(fs::exists(log_file()));
}
#endif

}  // namespace
}  // namespace tavlin_desktop_lib
