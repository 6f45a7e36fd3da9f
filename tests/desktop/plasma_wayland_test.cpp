// The desktop executable on KDE Plasma 5.27 on Wayland: kwin_wayland on a virtual output, with
// kded's status notifier watcher and plasmashell's system tray as the tray host, and no X display.
// KWin offers the layer-shell protocol at version 3, without on-demand keyboard focus: the panel
// holds the keyboard while it shows. The compositor's traffic is read from the application's
// WAYLAND_DEBUG trace; the screen from KWin's screenshot interface. A machine without these
// programs skips the suite.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared_desktop.hpp"
#include "tavlin_test/desktop.hpp"
#include "tavlin_test/processes.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_test::eventually;
using tavlin_test::have;
using tavlin_test::read_file;
using tavlin_test::run;
using tavlin_test::spawn;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
constexpr int kBar = 60;  // Plasma's panel along the bottom, with room to spare

struct Plasma {
  fs::path root;
  fs::path bin;
  std::map<std::string, std::string> env;
  std::vector<pid_t> pids;
  pid_t app = -1;
  int icon_x = kScreenWidth - 60;  // where the tray draws the icon, once found
  int icon_y = kScreenHeight - 20;
  GDBusConnection* bus = nullptr;
  std::string skipped;

  GVariant* call(const char* name, const char* path, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply = nullptr) const {
    return g_dbus_connection_call_sync(bus, name, path, interface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 5000,
                                       nullptr, nullptr);
  }
  std::string watcher_property(const char* property) const {
    GVariant* reply = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", property), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return "";
    gchar* text = g_variant_print(reply, FALSE);
    std::string printed = text;
    g_free(text);
    g_variant_unref(reply);
    return printed;
  }
  std::string item() const {
    std::smatch m;
    std::string listed = watcher_property("RegisteredStatusNotifierItems");
    return std::regex_search(listed, m, std::regex("org\\.kde\\.StatusNotifierItem-[0-9]+-[0-9]+")) ? m[0].str()
                                                                                                     : "";
  }
  // What the tray host sends on a click: Activate at the point on the screen.
  void activate(int x, int y) const {
    if (GVariant* reply = call(item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", x, y))) {
      g_variant_unref(reply);
    }
  }
  std::string trace() const { return read_file(root / "app.log"); }
  // Presses and releases each key (evdev codes) on the session's keyboard.
  bool type(const std::vector<int>& keys) const {
    std::vector<std::string> argv{(bin / "tavlin_fake_input").string()};
    for (int key : keys) argv.push_back(std::to_string(key));
    pid_t child = spawn(env, root / "fake-input.log", argv);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // The screen as KWin paints it, as a PNG file; nothing when KWin refuses.
  std::optional<fs::path> screen(const std::string& name) const {
    int ends[2];
    if (pipe(ends) != 0) return std::nullopt;
    std::string raw;
    std::thread reader([&raw, fd = ends[0]] {
      char chunk[65536];
      for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) raw.append(chunk, static_cast<std::size_t>(got));
      close(fd);
    });
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureActiveScreen",
        g_variant_new("(@a{sv}h)", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), 0),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, fds, nullptr, nullptr, &error);
    g_object_unref(fds);  // closes this process's copy of the write end: the reader ends with KWin's
    reader.join();
    if (reply == nullptr) {
      ADD_FAILURE() << "no screenshot: " << error->message;
      g_error_free(error);
      return std::nullopt;
    }
    guint width = 0;
    guint height = 0;
    GVariant* results = g_variant_get_child_value(reply, 0);
    g_variant_lookup(results, "width", "u", &width);
    g_variant_lookup(results, "height", "u", &height);
    g_variant_unref(results);
    g_variant_unref(reply);
    if (width == 0 || raw.size() < std::size_t(width) * height * 4) return std::nullopt;
    fs::path data = root / (name + ".bgra");
    std::ofstream(data, std::ios::binary) << raw;
    fs::path png = root / (name + ".png");
    run("convert -size " + std::to_string(width) + "x" + std::to_string(height) + " -depth 8 bgra:" + data.string() +
        " -alpha off " + png.string());
    return png;
  }

  void start_desktop() {
    const char* dir = std::getenv("TAVLIN_BIN_DIR");
    bin = fs::absolute(dir != nullptr ? dir : ".");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const char* program : {"kwin_wayland", "plasmashell", "kded5", "dbus-daemon", "convert"}) {
      if (!have(program)) {
        skipped = std::string(program) + " is not installed";
        return;
      }
    }
    root = tavlin_test::session_dirs("plasma", env);
    // The installed compositor carries a file capability, which a container refuses to start: a
    // copy carries none.
    fs::copy(run("command -v kwin_wayland").substr(0, run("command -v kwin_wayland").find('\n')),
             root / "kwin_wayland");
    // Services the bus starts on demand find the compositor too.
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "wayland-tavlin";
    env["NO_AT_BRIDGE"] = "1";
    env["GTK_A11Y"] = "none";
    env["QT_QPA_PLATFORM"] = "wayland";
    env["KWIN_SCREENSHOT_NO_PERMISSION_CHECKS"] = "1";
    env["KWIN_WAYLAND_NO_PERMISSION_CHECKS"] = "1";  // fake input for the test's keyboard

    fs::path address = root / "bus-address";
    pids.push_back(spawn(env, address, {"dbus-daemon", "--session", "--nofork", "--print-address=1"}));
    ASSERT_TRUE(eventually([&] { return read_file(address).find('\n') != std::string::npos; }, 10s))
        << "the session bus did not start";
    std::string bus_address = read_file(address);
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_address.substr(0, bus_address.find('\n'));
    bus = g_dbus_connection_new_for_address_sync(
        env["DBUS_SESSION_BUS_ADDRESS"].c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);

    std::map<std::string, std::string> compositor = env;
    compositor["WAYLAND_DISPLAY"] = "";
    pids.push_back(spawn(compositor, root / "kwin.log",
                         {(root / "kwin_wayland").string(), "--virtual", "--width", std::to_string(kScreenWidth),
                          "--height", std::to_string(kScreenHeight), "--socket", "wayland-tavlin"}));
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "run" / "wayland-tavlin"); }, 20s))
        << read_file(root / "kwin.log");
    // The watcher is a module of kded's, which Plasma's session loads.
    pids.push_back(spawn(env, root / "kded.log", {"kded5"}));
    ASSERT_TRUE(eventually([&] {
      GVariant* reply = call("org.kde.kded5", "/kded", "org.kde.kded5", "loadModule",
                             g_variant_new("(s)", "statusnotifierwatcher"));
      if (reply == nullptr) return false;
      g_variant_unref(reply);
      return true;
    }, 20s)) << read_file(root / "kded.log");
    pids.push_back(spawn(env, root / "plasmashell.log", {"plasmashell"}));
    ASSERT_TRUE(eventually([&] { return watcher_property("IsStatusNotifierHostRegistered") == "(<true>,)"; }, 40s))
        << read_file(root / "plasmashell.log");

    // Plasma's bar along the bottom, once painted: the picture of its strip has many colours.
    std::string strip = " -crop " + std::to_string(kScreenWidth) + "x" + std::to_string(kBar) + "+0+" +
                        std::to_string(kScreenHeight - kBar) + " +repage ";
    std::optional<fs::path> bare;
    ASSERT_TRUE(eventually([&] {
      bare = screen("bar-before");
      std::string count = bare ? run("convert " + bare->string() + strip + "-format %k info:") : "";
      return !count.empty() && std::stoi(count) > 50;
    }, 40s)) << "Plasma never painted its bar\n" << read_file(root / "plasmashell.log");

    std::map<std::string, std::string> traced = env;
    traced["WAYLAND_DEBUG"] = "client";
    app = spawn(traced, root / "app.log", {(bin / "tavlin_desktop").string()});
    ASSERT_TRUE(eventually([&] { return !item().empty(); }, 30s)) << read_file(root / "app.log").substr(0, 4000);
    // The icon is where the tray changed: left of the clock (which may turn meanwhile), right of
    // the task manager.
    constexpr int kTrayLeft = 760;
    constexpr int kTrayRight = 1000;
    std::string tray = " -crop " + std::to_string(kTrayRight - kTrayLeft) + "x" + std::to_string(kBar) + "+" +
                       std::to_string(kTrayLeft) + "+" + std::to_string(kScreenHeight - kBar) + " +repage ";
    std::string previous;
    std::smatch m;
    if (eventually([&] {
          std::optional<fs::path> now = screen("bar-after");
          std::string changed = now ? run("convert " + bare->string() + " " + now->string() +
                                          " -compose difference -composite" + tray + "-threshold 0 -format %@ info:")
                                    : "";
          bool settled = changed == previous && std::regex_search(changed, m, std::regex("^([1-9][0-9]*)x([0-9]+)\\+([0-9]+)\\+([0-9]+)"));
          previous = changed;
          return settled;
        }, 20s)) {
      // The new icon is the change's left end, a square; the icons right of it moved along.
      icon_x = kTrayLeft + std::stoi(m[3]) + std::min(std::stoi(m[1]), std::stoi(m[2])) / 2;
      icon_y = kScreenHeight - kBar + std::stoi(m[4]) + std::stoi(m[2]) / 2;
    } else {
      std::cerr << "the icon was not found in the tray (" << previous << "): Activate at its right end\n";
    }
  }
  void stop() {
    tavlin_test::terminate(app);
    for (auto pid = pids.rbegin(); pid != pids.rend(); ++pid) tavlin_test::terminate(*pid);
    if (bus != nullptr) g_object_unref(bus);
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

class PlasmaWaylandTest : public SharedDesktopTest<Plasma> {
 protected:
  void SetUp() override {
    SharedDesktopTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(desktop().item().empty()) << "no tray item";
    ASSERT_FALSE(tavlin_test::process_ended(desktop().app)) << "the application has ended";
  }
};

// The panel's layer surface from the trace: its ids, once it has been made.
// Key codes of the kernel's input layer.
constexpr int kEscape = 1;
constexpr int kTab = 15;
const std::vector<int> kDigits4321 = {5, 4, 3, 2};

struct PanelSurface {
  std::string surface;  // wl_surface@N
  std::string layer;    // zwlr_layer_surface_v1@N
  std::size_t made_at = 0;
};
std::optional<PanelSurface> last_panel_surface(const std::string& trace) {
  static const std::regex made(
      R"(get_layer_surface\(new id (zwlr_layer_surface_v1@[0-9]+), (wl_surface@[0-9]+), [^,]+, [0-9]+, "tavlin-panel"\))");
  std::optional<PanelSurface> last;
  for (auto it = std::sregex_iterator(trace.begin(), trace.end(), made); it != std::sregex_iterator(); ++it) {
    last = PanelSurface{(*it)[2], (*it)[1], static_cast<std::size_t>(it->position())};
  }
  return last;
}

TEST_F(PlasmaWaylandTest, TheShownPanelHoldsTheKeyboardAndGivesItBackAsItHides) {
  Plasma& d = desktop();
  std::optional<fs::path> before = d.screen("before");
  ASSERT_TRUE(before);
  d.activate(d.icon_x, d.icon_y);
  std::optional<PanelSurface> panel;
  std::string after_made;
  ASSERT_TRUE(eventually([&] {
    std::string trace = d.trace();
    panel = last_panel_surface(trace);
    if (!panel) return false;
    after_made = trace.substr(panel->made_at);
    return std::regex_search(after_made, std::regex("wl_keyboard@[0-9]+\\.enter\\([0-9]+, " + panel->surface + ","));
  })) << "the panel never got the keyboard";
  EXPECT_NE(after_made.find(panel->layer + ".set_keyboard_interactivity(1)"), std::string::npos)
      << "the panel did not ask for the keyboard";

  // The page, painted, above the bar.
  std::optional<std::string> box;
  std::string previous;
  ASSERT_TRUE(eventually([&] {
    std::optional<fs::path> now = d.screen("shown");
    if (!now) return false;
    // Above the bar, whose clock may turn meanwhile.
    std::string above = " -crop " + std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight - kBar) + "+0+0 ";
    std::string changed = run("convert " + before->string() + " " + now->string() + " -compose difference -composite" +
                              above + "-threshold 0 -format %@ info:");
    bool settled = changed == previous && changed.find('x') != std::string::npos && changed.rfind("0x0", 0) != 0;
    previous = changed;
    return settled;
  })) << "no panel on the screen: " << previous;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(previous, m, std::regex("([0-9]+)x([0-9]+)\\+([0-9]+)\\+([0-9]+)"))) << previous;
  int width = std::stoi(m[1]);
  int height = std::stoi(m[2]);
  int x = std::stoi(m[3]);
  int y = std::stoi(m[4]);
  EXPECT_GT(height, 100) << previous;
  EXPECT_LE(x + width, kScreenWidth) << previous;
  EXPECT_GT(y + height, kScreenHeight - kBar - 40) << "not at the bar: " << previous;
  fs::path shown = d.root / "shown.png";
  std::string colours = run("convert " + shown.string() + " -crop " + previous + " +repage -format %k info:");
  EXPECT_GT(colours.empty() ? 0 : std::stoi(colours), 50) << "the panel shows no page";
  const char* artifacts = std::getenv("TAVLIN_SCREENSHOTS");
  fs::path dir = artifacts != nullptr ? artifacts : "screenshots";
  fs::create_directories(dir);
  run("convert " + shown.string() + " -crop " + std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight - y + 8) +
      "+0+" + std::to_string(std::max(0, y - 8)) + " +repage " + (dir / "panel-above-plasma-tray-wayland.png").string());

  // A second click hides it: its surface goes, and the keyboard with it.
  d.activate(d.icon_x, d.icon_y);
  EXPECT_TRUE(eventually([&] {
    std::string trace = d.trace();
    return trace.find(panel->layer + ".destroy()", panel->made_at) != std::string::npos;
  })) << "the second click left the panel shown";
  std::optional<PanelSurface> again = last_panel_surface(d.trace());
  EXPECT_EQ(again ? again->layer : "", panel->layer) << "shown again";
}

// The keyboard reaches the page: Tab to the port field and type into it; Escape, which the page
// does not use there, hides the panel.
TEST_F(PlasmaWaylandTest, TypingReachesThePortFieldAndEscapeHidesThePanel) {
  Plasma& d = desktop();
  if (!fs::exists(d.bin / "tavlin_fake_input")) GTEST_SKIP() << "no fake-input tool (Plasma's protocol files are missing)";
  std::size_t seen = d.trace().size();
  d.activate(d.icon_x, d.icon_y);
  std::optional<PanelSurface> panel;
  ASSERT_TRUE(eventually([&] {
    std::string trace = d.trace();
    panel = last_panel_surface(trace);
    return panel && panel->made_at >= seen &&
           std::regex_search(trace.substr(panel->made_at),
                             std::regex("wl_keyboard@[0-9]+\\.enter\\([0-9]+, " + panel->surface + ","));
  })) << "the panel never got the keyboard";
  std::this_thread::sleep_for(1s);  // the page painted
  // Overview, Settings, Proto, Port.
  ASSERT_TRUE(d.type({kTab, kTab, kTab, kTab})) << read_file(d.root / "fake-input.log");
  // How wide the change between two pictures is; the focused field's caret blinks, narrower than 10.
  auto changed_width = [](const fs::path& a, const fs::path& b, std::string& changed) {
    changed = run("convert " + a.string() + " " + b.string() +
                  " -compose difference -composite -threshold 0 -format %@ info:");
    std::smatch m;
    return std::regex_search(changed, m, std::regex("^([0-9]+)x")) ? std::stoi(m[1]) : 0;
  };
  // Settled: two pictures in a row differ by no more than the caret.
  std::optional<fs::path> before;
  std::optional<fs::path> earlier;
  std::string changed;
  int shots = 0;
  ASSERT_TRUE(eventually([&] {
    earlier = before;
    before = d.screen(++shots % 2 == 0 ? "before-typing" : "before-typing-earlier");
    return earlier && before && changed_width(*earlier, *before, changed) < 10;
  }, 10s)) << "the panel kept changing: " << changed;
  ASSERT_TRUE(d.type(kDigits4321));
  std::this_thread::sleep_for(500ms);  // painted
  EXPECT_TRUE(eventually([&] {
    std::optional<fs::path> now = d.screen("typed");
    // More than the caret's blink: text in place of the field's placeholder.
    return now && changed_width(*before, *now, changed) >= 10;
  }, 10s)) << "typing changed nothing on the screen but " << changed;
  const char* artifacts = std::getenv("TAVLIN_SCREENSHOTS");
  fs::path dir = artifacts != nullptr ? artifacts : "screenshots";
  fs::create_directories(dir);
  run("convert " + (d.root / "typed.png").string() + " +repage " + (dir / "panel-typed-port-plasma-wayland.png").string());

  ASSERT_TRUE(d.type({kEscape}));
  EXPECT_TRUE(eventually([&] { return d.trace().find(panel->layer + ".destroy()", panel->made_at) != std::string::npos; }))
      << "Escape left the panel shown";
}

}  // namespace
