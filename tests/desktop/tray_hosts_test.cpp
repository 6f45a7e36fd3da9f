// The desktop executable's tray icon on more real desktops from Debian, each on a virtual X
// server and a session bus of its own:
// - Cinnamon: XApp's watcher (xapp-sn-watcher) hands the item to the xapp-status applet, which
//   draws a file path only when it does not say "symbolic";
// - MATE: mate-panel's notification area, which activates the item with a point in its own window
//   rather than on the screen;
// - i3 with i3bar: no StatusNotifier host at all, only an XEmbed system tray;
// - no tray of either kind: the first launch shows the panel, which says so.
// Each suite starts its servers and stops them; a machine without the programs skips it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared_desktop.hpp"
#include "stand_ins.hpp"
#include "tavlin_test/desktop.hpp"
#include "tavlin_test/processes.hpp"
#include "tavlin_test/screen.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_test::background_of;
using tavlin_test::contrast;
using tavlin_test::difference;
using tavlin_test::eventually;
using tavlin_test::Geometry;
using tavlin_test::have;
using tavlin_test::kLeastContrast;
using tavlin_test::Ink;
using tavlin_test::luminance;
using tavlin_test::pixels;
using tavlin_test::read_file;
using tavlin_test::run;
using tavlin_test::save_picture;
using tavlin_test::where;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Where the X server has the window (xdotool would take a frame's extents off).
std::optional<Geometry> window_geometry(const std::string& id) {
  std::string text = run("xwininfo -id " + id + " 2>/dev/null");
  std::smatch m;
  auto field = [&](const char* name) {
    return std::regex_search(text, m, std::regex(std::string(name) + ":\\s*(-?[0-9]+)")) ? std::stoi(m[1]) : -1;
  };
  if (field("Width") < 0) return std::nullopt;
  return Geometry{field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

// The shown panel: the window named Tavlin that is more than a tray icon (GTK's tray icon
// carries the same title).
std::optional<Geometry> panel() {
  std::istringstream ids(run("xdotool search --onlyvisible --name '^Tavlin$' 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    std::optional<Geometry> g = window_geometry(id);
    if (g && g->height > 100) return g;
  }
  return std::nullopt;
}

// The panel once it stays where it is.
std::optional<Geometry> settled_panel() {
  std::optional<Geometry> before;
  std::optional<Geometry> now;
  bool settled = eventually([&] {
    before = now;
    now = panel();
    return before && now && where(before) == where(now);
  });
  return settled ? now : std::nullopt;
}

// How an icon stands out from the panel's most common colour around it.
Ink ink(const std::vector<std::uint8_t>& rgb) {
  if (rgb.empty()) return {};
  return tavlin_test::ink(rgb, background_of(rgb).data());
}

void click(const Geometry& at, int button) {
  run("xdotool mousemove " + std::to_string(at.centre_x()) + " " + std::to_string(at.centre_y()) + " click " +
      std::to_string(button));
}


bool host_registered() {
  return run("gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m "
             "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered "
             "2>/dev/null")
             .find("true") != std::string::npos;
}

// A desktop session's programs, its private directories and the application, started and
// stopped by the suite.
struct Session {
  fs::path root;
  fs::path bin;
  std::vector<pid_t> pids;
  pid_t app = -1;
  int requests = -1;  // the probe's request FIFO
  int request_id = 0;
  std::string skipped;

  // Skips the suite unless every program is there and an X display is; then makes the session's
  // directories.
  bool prepare(const std::string& name, std::initializer_list<const char*> programs) {
    const char* dir = std::getenv("TAVLIN_BIN_DIR");
    bin = dir != nullptr ? dir : ".";
    for (const char* program : programs) {
      if (!have(program)) {
        skipped = std::string(program) + " is not installed";
        return false;
      }
    }
    if (std::getenv("DISPLAY") == nullptr) {
      skipped = "no X display (the suite runs under xvfb-run)";
      return false;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    root = tavlin_test::session_dirs(name);
    // Services the bus starts get the session's directories too (dconf's, which keeps the
    // desktops' settings, never writes the home of whoever runs the tests), and its display:
    // the bus may have started before the X server (MATE's applets are such services).
    std::string environment;
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY"}) {
      const char* value = std::getenv(variable);
      if (value == nullptr) continue;
      environment += std::string(environment.empty() ? "" : ", ") + "'" + variable + "': '" + value + "'";
    }
    std::string updated = run("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m "
                              "org.freedesktop.DBus.UpdateActivationEnvironment \"{" + environment + "}\" 2>&1");
    if (updated.find("()") == std::string::npos) {
      ADD_FAILURE() << "the session bus keeps its services' environment: " << updated;
      skipped = "no session of its own";
      return false;
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    unsetenv("WAYLAND_DISPLAY");
    return true;
  }

  // Runs `argv` with its output to <root>/<log>.log; the child's id.
  pid_t spawn(const std::string& log, std::vector<std::string> argv) const {
    return tavlin_test::spawn({}, root / (log + ".log"), std::move(argv));
  }
  void start(const std::string& log, std::vector<std::string> argv) { pids.push_back(spawn(log, std::move(argv))); }
  // The executable with its page probe (probe_main.cpp).
  void launch() {
    fs::path probe = root / "probe";
    fs::create_directories(probe);
    mkfifo((probe / "in").c_str(), 0600);
    setenv("TAVLIN_PROBE_DIR", probe.c_str(), 1);
    app = spawn("app", {(bin / "tavlin_desktop_probe").string()});
    // Read and written, so that opening it never waits for the probe.
    requests = open((probe / "in").c_str(), O_RDWR | O_CLOEXEC);
  }
  // Whether the page answers `body` (a script's body) with true within the bound; a script sent
  // while the page loads can be lost, so it is sent again until the answer comes.
  bool page_says(const std::string& body, std::chrono::milliseconds timeout = 60s) {
    return eventually(
        [&] {
          std::string request = R"({"id": )" + std::to_string(++request_id) + R"(, "body": ")" + body + "\"}\n";
          if (write(requests, request.data(), request.size()) < 0) return false;
          std::this_thread::sleep_for(300ms);
          return read_file(root / "probe" / "out").find(R"("value":true)") != std::string::npos;
        },
        timeout);
  }
  std::string log(const std::string& name) const { return read_file(root / (name + ".log")); }

  fs::path screen(const std::string& name) const {
    fs::path file = root / (name + ".png");
    run("import -window root " + file.string());
    return file;
  }

  // The icon: where the screen changed within `area` once the application started, the same in
  // two pictures running.
  std::optional<Geometry> find_icon(const fs::path& before, const Geometry& area) {
    std::optional<Geometry> found;
    bool settled = eventually(
        [&] {
          found = difference(before, screen("after"), area);
          bool same = found && found->width < 64 && found->height < 64 && where(found) == previous;
          previous = where(found);
          return same;
        },
        30s);
    return settled ? found : std::nullopt;
  }
  std::string previous;  // where the last search saw a change
  Geometry icon;

  // Takes `before` again until `area` stays the same across `pause`: a panel's applets settle a
  // while after it starts (a notification counter comes, say).
  bool settle(const fs::path& before, const Geometry& area, std::chrono::milliseconds pause) {
    return eventually(
        [&] {
          std::this_thread::sleep_for(pause);
          bool same = !difference(before, screen("settled"), area);
          fs::rename(root / "settled.png", before);
          return same;
        },
        30s);
  }
  // Launches the application, then waits for its icon where `area` of `tray` changed since
  // `before`, and for its page.
  void launch_into(const char* tray, const fs::path& before, const Geometry& area) {
    launch();
    std::optional<Geometry> found = find_icon(before, area);
    ASSERT_TRUE(found) << "the icon never appeared on " << tray << ": " << previous << " in " << where(area) << "\n"
                       << log("app");
    icon = *found;
    ASSERT_TRUE(page_says("return document.readyState === 'complete'")) << log("app");
  }

  void stop() {
    tavlin_test::terminate(app);
    app = -1;
    if (requests >= 0) close(requests);
    requests = -1;
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) tavlin_test::terminate(*it);
    pids.clear();
    // What the desktop's programs started and left to us, as their reaper.
    for (pid_t child; (child = waitpid(-1, nullptr, WNOHANG)) > 0;) {
    }
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

// ---------------------------------------------------------------------------------------------
// Cinnamon

struct Cinnamon : Session {
  static constexpr const char* kTray = "Cinnamon's panel";

  void start_desktop() {
    if (!prepare("cinnamon", {"cinnamon", "xdotool", "import", "convert", "gdbus"})) return;
    if (!fs::exists("/usr/libexec/xapps/sn-watcher/xapp-sn-watcher")) {
      skipped = "xapp-sn-watcher is not installed";
      return;
    }
    // XApp's watcher serves only the desktops its settings name.
    setenv("XDG_CURRENT_DESKTOP", "X-Cinnamon", 1);
    // Only the status icons at the bar's right end: nothing else there changes the picture (a
    // clock, a notification counter).
    run("gsettings set org.cinnamon enabled-applets \"['panel1:left:0:menu@cinnamon.org:0', "
        "'panel1:right:0:systray@cinnamon.org:1', 'panel1:right:1:xapp-status@cinnamon.org:2']\"");
    start("cinnamon", {"cinnamon", "--replace"});
    ASSERT_TRUE(eventually(host_registered, 60s)) << log("cinnamon");
    // The bar along the bottom. Its applets settle a while after the watcher starts (a
    // notification counter comes, say): the picture before the launch is one that stays.
    Geometry tray{kScreenWidth - 400, kScreenHeight - 60, 400, 60};
    fs::path before = screen("before");
    ASSERT_TRUE(settle(before, tray, 1500ms));
    launch_into(kTray, before, tray);
  }
};

class CinnamonTrayTest : public SharedTrayTest<Cinnamon> {};

TEST_F(CinnamonTrayTest, TheIconIsDrawnAndReadsOnThePanel) {
  Cinnamon& d = desktop();
  // Not the applet's empty hit area: an icon's worth of pixels.
  EXPECT_GE(d.icon.width, 12) << where(d.icon);
  EXPECT_GE(d.icon.height, 12) << where(d.icon);
  fs::path now = d.screen("icon");
  save_picture(now, Geometry{kScreenWidth - 300, kScreenHeight - 60, 300, 60}, "tray-icon-cinnamon");
  auto [count, reached] = ink(pixels(now, Geometry{d.icon.x - 4, d.icon.y - 4, d.icon.width + 8, d.icon.height + 8}));
  EXPECT_GE(count, 40u) << where(d.icon);
  EXPECT_GE(reached, kLeastContrast);
}

TEST_F(CinnamonTrayTest, AClickOnTheIconShowsThePanelAboveItAndASecondHidesIt) {
  Cinnamon& d = desktop();
  click(d.icon, 1);
  std::optional<Geometry> g = settled_panel();
  ASSERT_TRUE(g) << d.log("app");
  // The bar runs along the bottom: the panel stands on it, its arrow at the icon.
  EXPECT_LE(g->bottom(), d.icon.y + 4) << where(g) << ", icon " << where(d.icon);
  EXPECT_GE(g->bottom(), d.icon.y - 40) << where(g) << ", icon " << where(d.icon);
  EXPECT_LE(g->x, d.icon.centre_x()) << where(g) << ", icon " << where(d.icon);
  EXPECT_GE(g->right(), d.icon.centre_x()) << where(g) << ", icon " << where(d.icon);
  run("xdotool mousemove 400 300");  // no tooltip over the picture
  std::this_thread::sleep_for(500ms);
  fs::path now = d.screen("panel");
  save_picture(now, Geometry{kScreenWidth - 640, kScreenHeight - 520, 640, 520}, "panel-above-cinnamon-tray");

  click(d.icon, 1);
  EXPECT_TRUE(eventually([] { return !panel(); })) << "the second click left the panel shown";
}

// ---------------------------------------------------------------------------------------------
// MATE

struct Mate : Session {
  static constexpr const char* kTray = "MATE's panel";
  Geometry bar;

  static std::optional<Geometry> find_bar() {
    std::istringstream ids(run("xdotool search --onlyvisible --name '^Top Panel$' 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
      std::optional<Geometry> g = window_geometry(id);
      // It slides in from above the screen as it starts.
      if (g && g->width == kScreenWidth && g->height < 60 && g->y == 0) return g;
    }
    return std::nullopt;
  }

  void start_desktop() {
    if (!prepare("mate", {"mate-panel", "marco", "xdotool", "import", "convert", "gdbus"})) return;
    start("marco", {"marco", "--no-composite"});
    start("mate-panel", {"mate-panel"});
    ASSERT_TRUE(eventually([] { return host_registered() && find_bar(); }, 60s))
        << log("mate-panel") << run("xwininfo -root -tree | grep -i panel")
        << run("gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.ListNames");
    bar = *find_bar();
    // The notification area sits left of the clock at the bar's right end; the clock's minutes
    // are no part of the picture.
    Geometry tray{kScreenWidth - 420, bar.y, 420 - 126, bar.height};
    fs::path before = screen("before");
    ASSERT_TRUE(settle(before, tray, 1s));
    launch_into(kTray, before, tray);
  }
};

class MateTrayTest : public SharedTrayTest<Mate> {};

// A click on the icon of a tray along the top shows the panel under it, and a second click hides
// it; `screenshot` names the picture of it.
template <class Desktop>
void click_shows_the_panel_under_the_icon_and_again_hides_it(Desktop& d, const std::string& screenshot) {
  click(d.icon, 1);
  std::optional<Geometry> g = settled_panel();
  ASSERT_TRUE(g) << d.log("app");
  EXPECT_GE(g->y, d.bar.bottom() - 12) << where(g) << ", bar " << where(d.bar);
  EXPECT_LE(g->y, d.bar.bottom() + 12) << where(g) << ", bar " << where(d.bar);
  EXPECT_LE(g->x, d.icon.centre_x()) << where(g) << ", icon " << where(d.icon);
  EXPECT_GE(g->right(), d.icon.centre_x()) << where(g) << ", icon " << where(d.icon);
  run("xdotool mousemove 400 600");
  std::this_thread::sleep_for(500ms);
  save_picture(d.screen("panel"), Geometry{kScreenWidth - 640, 0, 640, 480}, screenshot);

  click(d.icon, 1);
  EXPECT_TRUE(eventually([] { return !panel(); })) << "the second click left the panel shown";
}

// The notification area activates the item with a point in its own window, the same wherever
// the icon is: the panel goes under the icon the pointer is on.
TEST_F(MateTrayTest, AClickOnTheIconShowsThePanelUnderItAndASecondHidesIt) {
  Mate& d = desktop();
  click_shows_the_panel_under_the_icon_and_again_hides_it(d, "panel-under-mate-tray");
}

// ---------------------------------------------------------------------------------------------
// i3 with i3bar

const char* const kI3Config = R"(# i3 config file (v4)
font pango:DejaVu Sans 9
bar {
  position top
}
)";

struct I3 : Session {
  static constexpr const char* kTray = "i3bar's tray";
  Geometry bar;

  static std::optional<Geometry> find_bar() {
    std::istringstream ids(run("xdotool search --onlyvisible --class i3bar 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
      std::optional<Geometry> g = window_geometry(id);
      if (g && g->width == kScreenWidth && g->height < 60) return g;
    }
    return std::nullopt;
  }
  Geometry tray_end() const { return Geometry{kScreenWidth - 120, bar.y, 120, bar.height}; }

  void start_desktop() {
    if (!prepare("i3", {"i3", "i3bar", "xdotool", "import", "convert", "gdbus"})) return;
    std::ofstream(root / "i3.conf") << kI3Config;
    start("i3", {"i3", "-c", (root / "i3.conf").string()});
    ASSERT_TRUE(eventually([] { return find_bar().has_value(); }, 30s)) << log("i3");
    bar = *find_bar();
    // i3bar takes the tray's selection a moment after it maps.
    std::this_thread::sleep_for(1s);
    fs::path before = screen("before");
    launch_into(kTray, before, tray_end());
  }
};

class I3barTrayTest : public SharedTrayTest<I3> {};

TEST_F(I3barTrayTest, TheIconIsInTheBarsTrayAndReadsOnIt) {
  I3& d = desktop();
  EXPECT_EQ(d.log("app").find("no tray host"), std::string::npos) << d.log("app");
  fs::path now = d.screen("icon");
  auto [count, reached] = ink(pixels(now, Geometry{d.icon.x - 2, d.bar.y, d.icon.width + 4, d.bar.height}));
  EXPECT_GE(count, 20u) << where(d.icon);
  EXPECT_GE(reached, kLeastContrast);
}

TEST_F(I3barTrayTest, AClickShowsThePanelUnderTheIconAndASecondHidesIt) {
  I3& d = desktop();
  click_shows_the_panel_under_the_icon_and_again_hides_it(d, "panel-under-i3bar-tray");
}

TEST_F(I3barTrayTest, TheOtherButtonOpensTheMenuAtTheIcon) {
  I3& d = desktop();
  ASSERT_TRUE(eventually([] { return !panel(); }));
  fs::path before = d.screen("menu-before");
  click(d.icon, 3);
  Geometry below{kScreenWidth - 400, d.bar.bottom(), 400, 300};
  std::optional<Geometry> menu;
  ASSERT_TRUE(eventually([&] {
    menu = difference(before, d.screen("menu"), below);
    return menu && menu->height > 100;
  })) << where(menu);
  EXPECT_LE(menu->y, d.bar.bottom() + 8) << where(menu);
  save_picture(d.root / "menu.png", Geometry{kScreenWidth - 400, 0, 400, 300}, "menu-under-i3bar-tray");
  run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return !difference(before, d.screen("menu-after"), below); }));
}

// A StatusNotifier watcher that comes takes the icon from the XEmbed tray; once it goes the icon
// is back there.
TEST_F(I3barTrayTest, AWatcherThatComesTakesTheIconAndGivesItBackWhenItGoes) {
  I3& d = desktop();
  fs::path with_icon = d.screen("with-icon");
  tavlin_test::StandInTrayHost host;
  host.start();
  EXPECT_TRUE(eventually([&] { return host.items().size() == 1; })) << d.log("app");
  // The tray is empty again: the icon's place looks as before the launch.
  EXPECT_TRUE(eventually([&] { return difference(with_icon, d.screen("without"), d.icon).has_value(); }))
      << "the icon stayed in i3bar's tray";
  host.stop();
  EXPECT_TRUE(eventually([&] { return !difference(with_icon, d.screen("back"), d.tray_end()); }))
      << "the icon did not come back to i3bar's tray";
}

// ---------------------------------------------------------------------------------------------
// No tray of either kind

class NoTrayTest : public ::testing::Test {};

TEST_F(NoTrayTest, TheFirstLaunchShowsThePanelAndSaysThereIsNoTray) {
  Session d;
  if (!d.prepare("no-tray", {"xdotool", "import", "convert", "gdbus"})) GTEST_SKIP() << d.skipped;
  d.launch();
  std::optional<Geometry> g = settled_panel();
  EXPECT_TRUE(g) << d.log("app");
  EXPECT_NE(d.log("app").find("no tray host"), std::string::npos) << d.log("app");
  EXPECT_TRUE(d.page_says("return document.body.innerText.includes('no tray on this desktop')"))
      << read_file(d.root / "probe" / "out");
  if (g) {
    run("xdotool mousemove 10 790");
    save_picture(d.screen("panel"), Geometry{0, 0, kScreenWidth, kScreenHeight}, "panel-without-a-tray");
  }
  d.stop();
}

}  // namespace
