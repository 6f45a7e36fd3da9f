/*
 * Checks the platform layer's launch-at-login support and its event routing. `desktop_exec` turns
 * a program path into the text of a desktop entry's Exec value, or refuses it. `autostart_entry`
 * builds a whole entry, and GLib must load and launch it for many awkward folder names. The
 * `Autostart` facility runs inside an `App` built on the headless backend, with `HOME` and the XDG
 * folders pointed into a per-process temporary folder. `EventListeners` hands each emitted event
 * only to the subscriptions still registered for that exact event name.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/glib.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/platform/autostart.hpp"
#include "tavlin_shell/platform/events.hpp"

namespace tavlin_shell::platform {
namespace {
namespace fs = std::filesystem;

// Returns the whole file as text; a file that cannot be opened yields an empty string, so a
// missing marker fails the comparison rather than the test run.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}


// A plain path stays as it is and a space makes the path quoted. A `%` is doubled and the command
// gets an `env` prefix. Inside quotes, `$`, `"` and a backslash each need a backslash. The
// key-file escaping then doubles every backslash, so `$HOME` becomes `\\$HOME` in the entry text,
// and one backslash becomes four.
TEST(DesktopExec, QuotesAndEscapesAsTheDesktopEntryFormatNeeds) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/tavlin/tavlin_desktop", "/opt/tavlin/tavlin_desktop"},
      {"/home/a b/Tavlin", "\"/home/a b/Tavlin\""},
      {"/x/100%/app", "env /x/100%%/app"},
      {"/x/50% off/app", "env \"/x/50%% off/app\""},
      {"/x/$HOME/app", "\"/x/\\\\$HOME/app\""},
      {"/x/say \"hi\"/app", "\"/x/say \\\\\"hi\\\\\"/app\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
  };
  for (const Case& c : cases) {
    tavlin_base::Result<std::string> exec = desktop_exec(c.path);
    ASSERT_TRUE(exec) << c.path;
    EXPECT_EQ(*exec, c.exec) << c.path;
  }
  // A line break or text that is not UTF-8 cannot be written into an entry, so the result is an
  // error rather than an escaped value.
  EXPECT_FALSE(desktop_exec("/x/new\nline"));
  EXPECT_FALSE(desktop_exec("/x/latin1-\xe9/app")) << "an entry is UTF-8";
}

// The entry as a session reads it: GLib loads it, launches exactly our program, and refuses it once
// the program is gone.
TEST(AutostartEntry, GLibLaunchesItForAwkwardPathsAndSkipsItOnceTheProgramIsGone) {
  // The process id in the name keeps parallel test runs from sharing or deleting each other's
  // folders.
  const fs::path root = fs::temp_directory_path() / ("tavlin_autostart_" + std::to_string(::getpid()));
  const fs::path entry_file = root / "Tavlin.desktop";
  const fs::path marker = root / "launched";
  // Each name exercises one escaping rule: spaces, percent signs and a `%u` field code, shell
  // variables, quotes, an apostrophe, a backslash, shell metacharacters, non-ASCII letters and an
  // `=`.
  const char* folders[] = {"plain",   "with space", "100%",       "50% off", "%u field", "$HOME",  "say \"hi\"",
                           "it's",    "back\\slash", "~tilde#hash", "a;b&c|d", "Grüße",    "key=value"};
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    // Clearing the root each round removes the previous round's marker; otherwise the wait below
    // would end at once on a stale file.
    fs::remove_all(root);
    const fs::path program = root / folder / "tavlin_desktop";
    fs::create_directories(program.parent_path());
    {
      std::ofstream script(program);
      // The script writes `$0` to a temporary file and renames it, so the marker appears only once
      // complete and the read below never sees half a path.
      script << "#!/bin/sh\nprintf '%s' \"$0\" >\"$TAVLIN_MARKER.tmp\" && mv \"$TAVLIN_MARKER.tmp\" \"$TAVLIN_MARKER\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    tavlin_base::Result<std::string> entry = autostart_entry({"Tavlin", "2.2.1", "dev.tavlin.desktop"}, program);
    ASSERT_TRUE(entry) << entry.error();
    std::ofstream(entry_file) << *entry;

    GRefPtr<GDesktopAppInfo> info = adopt_ref(g_desktop_app_info_new_from_filename(entry_file.c_str()));
    ASSERT_TRUE(info) << "GLib refuses the entry:\n" << *entry;
    EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info.get())), "Tavlin");
    EXPECT_TRUE(g_app_info_get_description(G_APP_INFO(info.get())));
    EXPECT_TRUE(g_app_info_get_icon(G_APP_INFO(info.get())));
    GRefPtr<GAppLaunchContext> context = adopt_ref(g_app_launch_context_new());
    // The marker path reaches the script through the launch environment, so the entry itself stays
    // exactly what `autostart_entry` produced.
    g_app_launch_context_setenv(context.get(), "TAVLIN_MARKER", marker.c_str());
    GUniqueOutPtr<GError> error;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info.get()), nullptr, context.get(), error.out())) << error->message;
    // Polls for at most 1000 × 10 ms, that is 10 seconds, for the launched script to write the
    // marker.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) ::usleep(10'000);
    // `$0` equal to the program path proves that GLib's unquoting gave back the exact path, byte
    // for byte.
    EXPECT_EQ(read_file(marker), program.string()) << *entry;

    fs::remove(program);
    EXPECT_FALSE(adopt_ref(g_desktop_app_info_new_from_filename(entry_file.c_str())))
        << "an entry whose program is gone is skipped";
  }
  fs::remove_all(root);
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every variable the facility might consult for its location points into this root, so
    // enabling never touches the real user's configuration.
    root_ = fs::temp_directory_path() / ("tavlin_platform_" + std::to_string(::getpid()));
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (root_ / name).c_str(), 1);
    }
    // One worker thread and a headless backend with no observers are enough to run the `Autostart`
    // facility without a display.
    Builder builder({"Tavlin", "2.2.1", "dev.tavlin.desktop"});
    builder.facility<Autostart>(std::make_unique<Autostart>()).worker_threads(1);
    auto app = builder.build(std::make_unique<headless::HeadlessBackend>(headless::Observers{}));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(app).value();
  }
  void TearDown() override {
    // The app is destroyed before its folders are removed, so nothing it owns is still using them.
    app_.reset();
    fs::remove_all(root_);
  }
  Autostart& autostart() { return app_->facility<Autostart>(); }

  fs::path root_;
  std::unique_ptr<App> app_;
};

TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesItAndTheQueryFollowsTheFile) {
  const fs::path entry = root_ / "XDG_CONFIG_HOME" / "autostart" / "Tavlin.desktop";
  ASSERT_EQ(*autostart().entry_path(), entry);
  EXPECT_FALSE(*autostart().is_enabled());

  ASSERT_TRUE(autostart().enable());
  EXPECT_TRUE(*autostart().is_enabled());
  // The written entry must match `autostart_entry` for the running test binary's resolved path,
  // the same text the first test showed GLib accepts.
  EXPECT_EQ(read_file(entry), *autostart_entry({"Tavlin", "2.2.1", "dev.tavlin.desktop"}, fs::canonical("/proc/self/exe")));
  ASSERT_TRUE(autostart().enable()) << "enabling twice replaces the entry";
  // Exactly one file in the folder after a second enable: the entry was replaced in place and no
  // temporary or second copy is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(autostart().disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(*autostart().is_enabled());
  EXPECT_TRUE(autostart().disable()) << "disabling with no entry is not a failure";
}

// The `XDG_CONFIG_HOME` fallback is `$HOME/.config`; with neither variable set, both the query and
// enable return errors rather than a false value.
TEST_F(AutostartTest, WithoutXdgConfigHomeTheEntryGoesUnderHomeAndWithoutEitherItFails) {
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(autostart().enable());
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "autostart" / "Tavlin.desktop"));
  ::unsetenv("HOME");
  EXPECT_FALSE(autostart().is_enabled());
  EXPECT_FALSE(autostart().enable());
}

TEST(EventListenersTest, DeliversEachEventToItsRemainingSubscriptionsOnly) {
  EventListeners listeners;
  std::uint64_t ready_a = listeners.listen("main", "tavlin://ready", 3);
  std::uint64_t stopped = listeners.listen("main", "tavlin://stopped", 4);
  std::uint64_t ready_b = listeners.listen("main", "tavlin://ready", 5);
  EXPECT_NE(ready_a, ready_b);
  listeners.unlisten("tavlin://ready", ready_a);
  // `stopped` belongs to another event name, so this removes nothing; the `stopped` delivery below
  // proves its subscription survived.
  listeners.unlisten("tavlin://ready", stopped);  // another event's id: nothing

  auto ready = listeners.deliveries("tavlin://ready", Json{{"host", "a.tavlin.dev"}});
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].window, "main");
  EXPECT_EQ(ready[0].handler, 5u);
  // Each message carries the event name, the subscription id and the emitted payload; the handler
  // number is the one passed to `listen`.
  EXPECT_EQ(ready[0].message,
            (Json{{"event", "tavlin://ready"}, {"id", ready_b}, {"payload", {{"host", "a.tavlin.dev"}}}}));
  auto stopped_deliveries = listeners.deliveries("tavlin://stopped", nullptr);
  ASSERT_EQ(stopped_deliveries.size(), 1u);
  EXPECT_EQ(stopped_deliveries[0].handler, 4u);
  EXPECT_EQ(stopped_deliveries[0].message["id"], stopped);
  // An event with no subscriptions yields no deliveries.
  EXPECT_TRUE(listeners.deliveries("tray:navigate", "settings").empty());
}

}  // namespace
}  // namespace tavlin_shell::platform
