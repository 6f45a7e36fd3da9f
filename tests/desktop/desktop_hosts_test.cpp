// The desktop executable on two more real desktops from Debian:
// - LXQt's panel in its dark theme on a virtual X server: its status notifier plugin is the tray
//   host and watcher, and it draws icons with Qt, which does not recolour a symbolic icon;
// - sway, headless and without XWayland, with waybar's tray: the application has no X display
//   and runs as a native Wayland client, its panel a layer surface. Sway refuses to run as root,
//   so a root test runs the whole session (bus, compositor, bar, application) as "nobody".
// Each suite starts its servers and stops them; a machine without the programs skips it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared_desktop.hpp"
#include "tavlin_test/processes.hpp"
#include "tavlin_test/desktop.hpp"
#include "tavlin_test/screen.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_test::Account;
using tavlin_test::background_of;
using tavlin_test::contrast;
using tavlin_test::difference;
using tavlin_test::eventually;
using tavlin_test::Geometry;
using tavlin_test::have;
using tavlin_test::kLeastContrast;
using tavlin_test::Ink;
using tavlin_test::ink;
using tavlin_test::luminance;
using tavlin_test::pixels;
using tavlin_test::read_file;
using tavlin_test::run;
using tavlin_test::save_picture;
using tavlin_test::spawn;
using tavlin_test::where;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Runs `argv` like spawn and answers what it printed once it has ended.
std::string output_of(const Account& account, const std::map<std::string, std::string>& env,
                      std::vector<std::string> argv) {
  // mkstemp fills in the six X's in place, so `pattern` then names the new file; spawn gets that
  // name as where the child's output goes, and it is read back and removed once the child has
  // ended.
  char pattern[] = "/tmp/tavlin-hosts-out-XXXXXX";
  int fd = mkstemp(pattern);
  if (fd < 0) return "";
  // The file goes to the account before the child starts, so a child running as another user
  // (nobody, under root) can write into it; on failure the answer is empty, just as when nothing
  // was printed.
  bool owned = fchown(fd, account.uid, account.gid) == 0;
  close(fd);
  if (!owned) return "";
  pid_t child = spawn(account, env, pattern, std::move(argv));
  // Blocks until the child has ended, so the file holds all it printed; its exit status is not
  // looked at.
  waitpid(child, nullptr, 0);
  std::string text = read_file(pattern);
  unlink(pattern);
  return text;
}

// How many colours a part of a picture holds: a painted page has many, an empty window one.
int colours(const fs::path& picture, const Geometry& area) {
  // ImageMagick's %k prints the number of distinct colours in the cropped area, and +repage drops
  // the crop's offset; an empty answer, as when convert fails, counts as no colours.
  std::string count = run("convert " + picture.string() + " -crop " + where(area) + " +repage -format %k info:");
  return count.empty() ? 0 : std::stoi(count);
}

// The right end of a bar, where both hosts put the tray: the rest may shift as the tray grows.
Geometry tray_end(const Geometry& bar) { return Geometry{bar.right() - 120, bar.y, 120, bar.height}; }

// ---------------------------------------------------------------------------------------------
// LXQt

const char* const kLxqtConf = R"([General]
theme=dark
icon_theme=hicolor
)";

// One top panel with an expanding spacer before the status notifier plugin, so the tray sits at
// the bar's right end where tray_end looks; a panel size of 32 keeps it under find_bar's 100-pixel
// limit.
const char* const kLxqtPanelConf = R"([General]
panels=panel1

[panel1]
plugins=spacer,statusnotifier
position=Top
desktop=0
panelSize=32
iconSize=22

[spacer]
type=spacer
expandable=true

[statusnotifier]
type=statusnotifier
alignment=Right
)";

// One LXQt session, shared by the suite's tests: start_desktop either sets `skipped` and returns
// before starting anything, or fills `bar` and `icon`; stop ends the application, then the panel,
// and removes the session directory.
struct Lxqt {
  static constexpr const char* kTray = "LXQt's panel";
  fs::path root;
  fs::path bin;
  std::vector<pid_t> pids;
  // -1 until the application is spawned, and again after stop_app.
  pid_t app = -1;
  Geometry bar;
  Geometry icon;
  // Empty unless start_desktop found the session cannot run; it then holds the reason.
  std::string skipped;

  // Of the visible lxqt-panel windows, the first exactly as wide as the screen and under 100
  // pixels tall counts as the bar.
  static std::optional<Geometry> find_bar() {
    std::istringstream ids(run("xdotool search --onlyvisible --class lxqt-panel 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
      std::optional<Geometry> g = window_geometry(id);
      if (g && g->width == kScreenWidth && g->height < 100) return g;
    }
    return std::nullopt;
  }
  // Reads the X, Y, WIDTH and HEIGHT lines of xdotool's shell output; a missing field comes back
  // as -1, and only a missing WIDTH makes the answer empty.
  static std::optional<Geometry> window_geometry(const std::string& id) {
    std::string text = run("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
    std::smatch m;
    auto field = [&](const char* name) {
      return std::regex_search(text, m, std::regex(std::string(name) + "=(-?[0-9]+)")) ? std::stoi(m[1]) : -1;
    };
    if (field("WIDTH") < 0) return std::nullopt;
    return Geometry{field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
  }
  // The first visible window titled exactly Tavlin, or nothing when there is none; the click test
  // reads that empty answer as the panel hidden.
  static std::optional<Geometry> panel() {
    std::string id = run("xdotool search --onlyvisible --name '^Tavlin$' 2>/dev/null | head -n1");
    if (id.empty()) return std::nullopt;
    return window_geometry(id);
  }
  fs::path screen(const std::string& name) const {
    fs::path file = root / (name + ".png");
    // Grabs the whole X screen into the session directory; taking the same name again overwrites
    // the earlier picture.
    run("import -window root " + file.string());
    return file;
  }

  void start_desktop() {
    const char* dir = std::getenv("TAVLIN_BIN_DIR");
    bin = dir != nullptr ? dir : ".";
    // As subreaper, this process gets the orphaned descendants of its children instead of init, so
    // they can be reaped here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* program : {"lxqt-panel", "xdotool", "import", "convert", "gdbus"}) {
      if (!have(program)) {
        skipped = std::string(program) + " is not installed";
        return;
      }
    }
    if (std::getenv("DISPLAY") == nullptr) {
      skipped = "no X display (the suite runs under xvfb-run)";
      return;
    }
    root = tavlin_test::session_dirs("lxqt");
    // Turns off the accessibility bridge and drops WAYLAND_DISPLAY from this process's
    // environment, leaving DISPLAY as the only display named there.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    unsetenv("WAYLAND_DISPLAY");
    fs::create_directories(root / "config" / "lxqt");
    std::ofstream(root / "config" / "lxqt" / "lxqt.conf") << kLxqtConf;
    std::ofstream(root / "config" / "lxqt" / "panel.conf") << kLxqtPanelConf;
    Account me;
    pids.push_back(spawn(me, {}, root / "lxqt-panel.log", {"lxqt-panel"}));
    // Asks the watcher over the session bus whether a host has registered; a failed call prints no
    // true and so counts as not ready.
    auto host_ready = [] {
      return run("gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher -m "
                   "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher "
                   "IsStatusNotifierHostRegistered 2>/dev/null")
                 .find("true") != std::string::npos;
    };
    // Host and bar must both be there before the first picture, or the picture taken before could
    // lack the tray and the whole strip would count as changed.
    ASSERT_TRUE(eventually([&] { return host_ready() && find_bar(); }, 30s)) << read_file(root / "lxqt-panel.log");
    bar = *find_bar();

    // The icon is found as the box where the tray's strip differs between a picture from before
    // the application starts and one from after.
    fs::path before = screen("bar-before");
    app = spawn(me, {}, root / "app.log", {(bin / "tavlin_desktop").string()});
    std::optional<Geometry> found;
    std::string previous;
    ASSERT_TRUE(eventually(
        [&] {
          found = difference(before, screen("bar-after"), tray_end(bar));
          // Settled means a box narrower than 64 pixels that is the same on two calls in a row, so
          // an icon still being drawn or a tray still shifting is not taken; boxes of 20x22 then
          // 22x22 do not settle, 22x22 twice does.
          bool settled = found && found->width < 64 && where(found) == previous;
          previous = where(found);
          return settled;
        },
        30s))
        << "the icon never appeared on the panel: " << previous << "\n" << read_file(root / "app.log");
    icon = *found;
  }
  // Ends the application before the panel; errors from remove_all are ignored, and an empty root,
  // as in a skipped suite, removes nothing.
  void stop() {
    stop_app();
    for (pid_t pid : pids) tavlin_test::terminate(pid);
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
  void stop_app() {
    tavlin_test::terminate(app);
    // The field no longer names the ended process.
    app = -1;
  }
};

class LxqtDesktopTest : public SharedTrayTest<Lxqt> {};

TEST_F(LxqtDesktopTest, TheIconReadsOnTheDarkPanel) {
  Lxqt& d = desktop();
  fs::path now = d.screen("icon");
  // The icon's square with the panel around it.
  Geometry around{d.icon.x - 4, d.icon.y - 4, d.icon.width + 8, d.icon.height + 8};
  // The icon plus a 4-pixel ring of panel, so the background measured is the panel's colour around
  // the icon.
  std::vector<std::uint8_t> shown_pixels = pixels(now, around);
  std::array<std::uint8_t, 3> panel = background_of(shown_pixels);
  Ink shown = ink(shown_pixels, panel.data());
  // At least 40 pixels must differ from the panel, with contrast of at least kLeastContrast, so a
  // blank icon or one drawn close to the panel's colour fails.
  EXPECT_GE(shown.pixels, 40u) << where(d.icon);
  EXPECT_GE(shown.contrast, kLeastContrast) << "panel colour " << int(panel[0]) << "," << int(panel[1]) << ","
                                            << int(panel[2]);
  // The right 160 pixels of the bar, where the tray sits.
  save_picture(now, Geometry{kScreenWidth - 160, d.bar.y, 160, d.bar.height}, "tray-icon-lxqt-dark");
}

TEST_F(LxqtDesktopTest, AClickOnTheIconShowsThePanelUnderItAndASecondHidesIt) {
  Lxqt& d = desktop();
  // The icon's centre: an icon at x 1240 that is 22 wide gives x 1251.
  int x = d.icon.x + d.icon.width / 2;
  int y = d.icon.y + d.icon.height / 2;
  auto click = [&] { run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"); };
  click();
  std::optional<Geometry> g;
  std::optional<Geometry> settled;
  ASSERT_TRUE(eventually([&] {
    // `g` keeps the previous reading, so the wait ends only when two readings in a row agree and
    // the window is over 100 pixels tall; an empty reading restarts the pair.
    g = settled;
    settled = Lxqt::panel();
    return g && settled && where(g) == where(settled) && g->height > 100;
  })) << where(settled) << "\n" << read_file(d.root / "app.log");
  // The panel's top must lie within 12 pixels of the bar's bottom, and its right edge between the
  // click point and the screen's edge.
  EXPECT_GE(g->y, d.bar.bottom() - 12) << where(g) << ", bar " << where(d.bar);
  EXPECT_LE(g->y, d.bar.bottom() + 12) << where(g) << ", bar " << where(d.bar);
  EXPECT_LE(g->right(), kScreenWidth) << where(g);
  EXPECT_GE(g->right(), x) << where(g) << ", icon " << where(d.icon);
  run("xdotool mousemove 0 400");  // no tooltip over the picture
  fs::path now;
  // A painted page shows more than 50 colours, an empty window one; `now` keeps the last picture
  // for the save below.
  EXPECT_TRUE(eventually([&] { return colours(now = d.screen("panel"), *g) > 50; }))
      << "the panel shows no page at " << where(g);
  // From the top of the screen to 8 pixels under the panel, never past the screen's height.
  save_picture(now, Geometry{0, 0, kScreenWidth, std::min(kScreenHeight, g->bottom() + 8)}, "panel-under-lxqt-tray");

  click();
  EXPECT_TRUE(eventually([] { return !Lxqt::panel(); })) << "the second click left the panel shown";
}

// ---------------------------------------------------------------------------------------------
// sway

const char* const kSwayConfig = R"(output HEADLESS-1 resolution 1280x800 position 0 0 bg #3f3f3f solid_color
xwayland disable
)";

// A 30-pixel top bar holding only the tray, which puts the tray at the right end where tray_end
// looks; Sway's `bar` assumes this height.
const char* const kWaybarConfig = R"({
  "layer": "top", "position": "top", "height": 30,
  "modules-left": [], "modules-center": [], "modules-right": ["tray"],
  "tray": {"icon-size": 22, "spacing": 6}
})";

// One sway session for the suite, run as `account`: env holds the variables every child gets, and
// pids keeps sway and waybar in the order they started.
struct Sway {
  static constexpr const char* kTray = "waybar";
  fs::path root;
  fs::path bin;
  // The default account unless this process runs as root, when it becomes nobody's.
  Account account;
  std::map<std::string, std::string> env;
  std::vector<pid_t> pids;
  pid_t bus = -1;
  pid_t app = -1;
  // Taken from the waybar config's height of 30, not measured.
  Geometry bar{0, 0, kScreenWidth, 30};
  Geometry icon;
  std::string skipped;

  // Runs a program as the session's user with the session's environment and answers what it
  // printed; the screen and bus queries go through it so they reach this session's compositor and
  // bus.
  std::string as_user(std::vector<std::string> argv) const { return output_of(account, env, std::move(argv)); }
  fs::path screen(const std::string& name) const {
    fs::path file = root / (name + ".png");
    as_user({"grim", file.string()});
    return file;
  }
  // The watcher's list of registered items, as gdbus prints it; callers search it for an item's
  // name.
  std::string items() const {
    return as_user({"gdbus", "call", "--session", "-d", "org.kde.StatusNotifierWatcher", "-o",
                    "/StatusNotifierWatcher", "-m", "org.freedesktop.DBus.Properties.Get",
                    "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
  }

  void start_desktop() {
    const char* dir = std::getenv("TAVLIN_BIN_DIR");
    bin = fs::absolute(dir != nullptr ? dir : ".");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* program : {"sway", "swaymsg", "waybar", "grim", "convert", "gdbus", "dbus-daemon"}) {
      if (!have(program)) {
        skipped = std::string(program) + " is not installed";
        return;
      }
    }
    // Under root the whole session runs as nobody; without that user the suite is skipped.
    if (::getuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr) {
        skipped = "sway refuses to run as root and there is no user nobody to run it as";
        return;
      }
      account = Account{nobody->pw_uid, nobody->pw_gid};
    }
    root = tavlin_test::session_dirs("sway", env);
    // The application with what it finds beside itself, where the session's user can run it.
    fs::create_directories(root / "app");
    // The recursive option takes in the icons directory with its contents.
    for (const char* file : {"tavlin_desktop", "tavlin", "icons"}) {
      fs::copy(bin / file, root / "app" / file, fs::copy_options::recursive);
    }
    std::ofstream(root / "sway.conf") << kSwayConfig;
    std::ofstream(root / "waybar.json") << kWaybarConfig;
    // Every entry under root, and root itself, is handed to the session's user; a chown that fails
    // stops the setup.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(chown(entry.path().c_str(), account.uid, account.gid), 0) << entry.path();
    }
    ASSERT_EQ(chown(root.c_str(), account.uid, account.gid), 0) << root;
    // A session with no X display at all: only the compositor.
    env["DISPLAY"] = "";
    // These stay empty until the compositor's socket exists and the bus has printed its address.
    env["WAYLAND_DISPLAY"] = "";
    env["DBUS_SESSION_BUS_ADDRESS"] = "";
    env["NO_AT_BRIDGE"] = "1";
    env["GTK_A11Y"] = "none";
    // wlroots's headless backend with no input devices and the software renderer lets sway run
    // with no screen, keyboard or GPU.
    env["WLR_BACKENDS"] = "headless";
    env["WLR_LIBINPUT_NO_DEVICES"] = "1";
    env["WLR_RENDERER"] = "pixman";

    fs::path address = root / "bus-address";
    // --print-address=1 writes the bus address to the daemon's output, which goes into the
    // bus-address file; a newline there means the whole address is written.
    bus = spawn(account, env, address, {"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(eventually([&] { return read_file(address).find('\n') != std::string::npos; }, 10s))
        << "the session bus did not start";
    std::string bus_address = read_file(address);
    // Only the first line, without its newline.
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address.substr(0, bus_address.find('\n'));

    pids.push_back(spawn(account, env, root / "sway.log", {"sway", "-c", (root / "sway.conf").string()}));
    // The compositor is ready once its wayland-1 socket appears under root/run.
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "run" / "wayland-1"); }, 20s))
        << read_file(root / "sway.log");
    env["WAYLAND_DISPLAY"] = "wayland-1";
    env["SWAYSOCK"] = "";
    // The IPC socket's name varies, so it is found by its prefix; with none found, SWAYSOCK stays
    // empty.
    for (const auto& entry : fs::directory_iterator(root / "run")) {
      if (entry.path().filename().string().starts_with("sway-ipc.")) env["SWAYSOCK"] = entry.path().string();
    }
    pids.push_back(spawn(account, env, root / "waybar.log", {"waybar", "-c", (root / "waybar.json").string()}));
    // Waybar's tray counts as ready once the watcher reports a host registered.
    ASSERT_TRUE(eventually([&] {
      return as_user({"gdbus", "call", "--session", "-d", "org.kde.StatusNotifierWatcher", "-o",
                      "/StatusNotifierWatcher", "-m", "org.freedesktop.DBus.Properties.Get",
                      "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"})
                 .find("true") != std::string::npos;
    }, 30s)) << read_file(root / "waybar.log");

    fs::path before = screen("bar-before");
    app = spawn(account, env, root / "app.log", {(root / "app" / "tavlin_desktop").string()});
    // Pictures are compared only once the application's item is registered with the watcher.
    ASSERT_TRUE(eventually([&] { return items().find("StatusNotifierItem-") != std::string::npos; }, 30s))
        << read_file(root / "app.log");
    std::optional<Geometry> found;
    std::string previous;
    ASSERT_TRUE(eventually(
        [&] {
          found = difference(before, screen("bar-after"), tray_end(bar));
          bool settled = found && found->width < 64 && where(found) == previous;
          previous = where(found);
          return settled;
        },
        30s))
        << "the icon never appeared in waybar: " << previous << "\n" << read_file(root / "app.log");
    icon = *found;
  }
  // The application first, then waybar and sway in reverse of their start, and the bus they use
  // last.
  void stop() {
    tavlin_test::terminate(app);
    for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) tavlin_test::terminate(*pid);
    tavlin_test::terminate(bus);
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

class SwayDesktopTest : public SharedTrayTest<Sway> {
 protected:
  // A test runs only while the shared session's application is still running; a skipped or failed
  // setup returns before that check.
  void SetUp() override {
    SharedTrayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(tavlin_test::process_ended(desktop().app)) << "the application has ended:\n"
                                                            << read_file(desktop().root / "app.log");
  }
};

TEST_F(SwayDesktopTest, WithoutXWaylandTheApplicationRunsNativelyWithItsIconInWaybar) {
  Sway& d = desktop();
  std::string environ = read_file("/proc/" + std::to_string(d.app) + "/environ");
  // The 9 bytes keep the NUL that separates entries in /proc's environ, so only a variable named
  // exactly DISPLAY matches, not WAYLAND_DISPLAY.
  EXPECT_EQ(environ.find(std::string("\0DISPLAY=", 9)), std::string::npos);
  fs::path now = d.screen("icon");
  // Waybar draws the item on a cell of its own colour: the icon's box is that cell.
  std::vector<std::uint8_t> shown_pixels = pixels(now, d.icon);
  std::array<std::uint8_t, 3> panel = background_of(shown_pixels);
  Ink shown = ink(shown_pixels, panel.data());
  EXPECT_GE(shown.contrast, kLeastContrast) << "cell colour " << int(panel[0]) << "," << int(panel[1]) << ","
                                            << int(panel[2]);
  // At least 40 pixels of ink, as on the dark panel.
  EXPECT_GE(shown.pixels, 40u) << where(d.icon);
  save_picture(now, Geometry{kScreenWidth - 160, 0, 160, d.bar.height}, "tray-icon-waybar-sway");
}

TEST_F(SwayDesktopTest, AClickOnTheIconShowsThePanelAsALayerSurfaceUnderItAndASecondHidesIt) {
  Sway& d = desktop();
  int x = d.icon.x + d.icon.width / 2;
  int y = d.icon.y + d.icon.height / 2;
  fs::path before = d.screen("before-click");
  // The headless seat has no pointer, so the test sends the item what waybar sends on a click:
  // Activate with the point in the screen's coordinates (the bar's place plus the click's).
  std::smatch m;
  std::string listed = d.items();
  // Item names are org.kde.StatusNotifierItem- followed by two numbers; the first one listed is
  // the one clicked.
  ASSERT_TRUE(std::regex_search(listed, m, std::regex("org\\.kde\\.StatusNotifierItem-[0-9]+-[0-9]+"))) << listed;
  std::string item = m[0];
  // gdbus parses the two text arguments as Activate's x and y.
  auto click = [&] {
    d.as_user({"gdbus", "call", "--session", "-d", item, "-o", "/StatusNotifierItem", "-m",
               "org.kde.StatusNotifierItem.Activate", std::to_string(x), std::to_string(y)});
  };
  click();
  // All of the screen from the bar's bottom edge down, where a shown panel is looked for.
  Geometry below{0, d.bar.bottom(), kScreenWidth, kScreenHeight - d.bar.bottom()};
  std::optional<Geometry> g;
  std::string previous;
  // As with the icon, a box over 100 pixels tall must be the same on two readings in a row.
  ASSERT_TRUE(eventually([&] {
    g = difference(before, d.screen("after-click"), below);
    bool settled = g && g->height > 100 && where(g) == previous;
    previous = where(g);
    return settled;
  })) << "no panel appeared: " << previous << "\n" << read_file(d.root / "app.log");
  // Under the bar at the icon, not a managed window in the middle of the screen.
  EXPECT_LE(g->y, d.bar.bottom() + 12) << where(g);
  EXPECT_LE(g->right(), kScreenWidth) << where(g);
  EXPECT_GE(g->right(), x) << where(g) << ", icon " << where(d.icon);
  EXPECT_LE(g->x, x) << where(g) << ", icon " << where(d.icon);
  // sway's tree names the windows it manages by app_id; no entry starting with tavlin means the
  // panel is none of them.
  EXPECT_EQ(d.as_user({"swaymsg", "-t", "get_tree"}).find("\"app_id\": \"tavlin"), std::string::npos)
      << "the panel is a window sway manages";
  // Counted in the last picture the wait above took.
  EXPECT_GT(colours(d.root / "after-click.png", *g), 50) << "the panel shows no page at " << where(g);
  save_picture(d.root / "after-click.png", Geometry{0, 0, kScreenWidth, std::min(kScreenHeight, g->bottom() + 8)},
               "panel-under-waybar-tray-sway");

  click();
  // Hidden once nothing differs below the bar from the picture taken before the first click.
  EXPECT_TRUE(eventually([&] { return !difference(before, d.screen("after-second-click"), below); }))
      << "the second click left the panel shown";
}

}  // namespace
