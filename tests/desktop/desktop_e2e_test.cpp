// The desktop executable (with its test probe) on a virtual X server with a private session
// bus, a stand-in tray host and a stand-in notification server. The cases run in order against
// one running application, as a user would go through it.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "stand_ins.hpp"
#include "tavlin_test/desktop.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_test::eventually;
using tavlin_test::read_file;
using tavlin_test::run;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Where the tray host says it was clicked, and where the panel must land for that click on the
// 1280 x 800 screen at scale 1: the icon square (988, 0, 24, 24) gives left 988 + 12 - 400 / 2
// and a top edge 6 points above the icon's bottom edge.
constexpr int kClickX = 1000;
constexpr int kClickY = 12;
constexpr int kPanelX = 800;
constexpr int kPanelY = 18;
constexpr int kPanelWidth = 400;




// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// Whether process `pid` has ended: gone, or dead and not yet reaped. Once its parent has gone
// it is this process's (the subreaper's) to reap.
bool ended(pid_t pid) {
  waitpid(pid, nullptr, WNOHANG);
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::string where(const std::optional<Geometry>& g) {
  if (!g) return "nowhere";
  return std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
         std::to_string(g->y);
}

// The one running application and what the test keeps about it.
struct Desktop {
  fs::path root;
  fs::path probe;
  fs::path bin;
  fs::path artifacts;
  pid_t pid = -1;
  std::optional<int> exit_status;
  std::unique_ptr<tavlin_test::StandIns> stand_ins;
  GDBusConnection* bus = nullptr;
  int next_request = 1;
  std::ofstream requests;

  fs::path data_dir() const { return root / "data" / "dev.tavlin.desktop"; }
  fs::path log_file() const { return root / "state" / "dev.tavlin.desktop" / "Tavlin.log"; }

  // The test's own home and session: with the stand-in services, or bare for a real desktop's.
  void start(bool with_stand_ins) {
    char pattern[] = "/tmp/tavlin-desktop-e2e-XXXXXX";
    root = mkdtemp(pattern);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    probe = root / "probe";
    fs::create_directories(probe);
    mkfifo((probe / "in").c_str(), 0600);
    for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},
                             {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                             {"XDG_RUNTIME_DIR", "run"}}) {
      fs::create_directories(root / sub);
      setenv(name, (root / sub).c_str(), 1);
    }
    fs::permissions(root / "run", fs::perms::owner_all);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    setenv("TAVLIN_PROBE_DIR", probe.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");

    if (with_stand_ins) stand_ins = std::make_unique<tavlin_test::StandIns>();
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }

  void launch() {
    exit_status.reset();
    pid = fork();
    if (pid == 0) {
      int log = open((root / "stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execl((bin / "tavlin_desktop_probe").c_str(), "tavlin_desktop_probe", nullptr);
      _exit(127);
    }
    requests.close();
    requests.open(probe / "in");  // waits for the probe to open its end
  }

  void stop() {
    requests.close();
    if (pid > 0 && !exit_status) {
      kill(pid, SIGTERM);
      wait_exit(5s);
    }
    // Whatever a failed case left behind came to this process, the subreaper: ended by its id.
    for (pid_t child : children_of(getpid())) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
    if (bus != nullptr) g_object_unref(bus);
    stand_ins.reset();
  }

  bool wait_exit(std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          if (exit_status) return true;
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
          }
          return false;
        },
        timeout);
  }

  // The tunnel client the application runs: its child started from the client beside it.
  std::optional<pid_t> client() const {
    std::error_code error;
    fs::path program = fs::canonical(bin / "tavlin", error);
    for (pid_t child : children_of(pid)) {
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == program) return child;
    }
    return std::nullopt;
  }

  // Runs an async function body in the page; its JSON result, or the error text as a failure.
  Json script(const std::string& body, bool expect_ok = true) {
    std::optional<Json> answer = try_script(body, 30s);
    EXPECT_TRUE(answer) << "no answer to: " << body;
    if (answer && expect_ok) {
      EXPECT_TRUE(answer->value("ok", false)) << answer->dump() << " for " << body;
    }
    return answer.value_or(Json());
  }
  // The answer within `wait`, if any: a script sent while a relaunched page still loads can be
  // lost with the document it ran in, so a caller waiting for a new page sends it again.
  std::optional<Json> try_script(const std::string& body, std::chrono::milliseconds wait) {
    int id = next_request++;
    requests << Json{{"id", id}, {"body", body}}.dump() << std::endl;
    std::optional<Json> answer;
    eventually([&] {
      std::istringstream lines(read_file(probe / "out"));
      for (std::string line; std::getline(lines, line);) {
        Json parsed = Json::parse(line, nullptr, false);
        if (!parsed.is_discarded() && parsed.value("id", 0) == id) {
          answer = parsed;
          return true;
        }
      }
      return false;
    }, wait);
    return answer;
  }
  std::string page_text() {
    Json answer = script("return document.body.innerText;");
    return answer.value("value", Json("")).is_string() ? answer["value"].get<std::string>() : "";
  }

  // The bus name of our tray item as the watcher (stand-in or real) lists it.
  std::string item() const {
    if (stand_ins) {
      // The newest: the stand-in host keeps those of the runs that have ended.
      auto items = stand_ins->items();
      return items.empty() ? "" : items.back();
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return "";
    GVariant* items = nullptr;
    g_variant_get(reply, "(v)", &items);
    std::string found;
    for (gsize i = 0; i < g_variant_n_children(items) && found.empty(); ++i) {
      const gchar* entry = nullptr;
      g_variant_get_child(items, i, "&s", &entry);
      // Entries are "<bus name>" or "<bus name>/<object path>".
      std::string name(entry);
      name = name.substr(0, name.find('/'));
      if (name.starts_with("org.kde.StatusNotifierItem-" + std::to_string(pid) + "-")) found = name;
    }
    g_variant_unref(items);
    g_variant_unref(reply);
    return found;
  }
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply_type = nullptr) {
    if (item().empty()) {
      g_variant_unref(g_variant_ref_sink(args));
      ADD_FAILURE() << "no tray item registered";
      return nullptr;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, item().c_str(), path.c_str(), interface, method, args,
                                                  reply_type, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }
  GVariant* property(const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  void activate(int x, int y) {
    if (GVariant* reply = call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", x, y))) {
      g_variant_unref(reply);
    }
  }

  // The exported menu: each entry's label (or "-" for a separator) with its id and check mark.
  struct MenuItem {
    int id = 0;
    int toggle_state = -1;
  };
  std::string menu_path() {
    GVariant* path = property("Menu");
    std::string text = path != nullptr ? g_variant_get_string(path, nullptr) : "";
    if (path != nullptr) g_variant_unref(path);
    return text;
  }
  std::map<std::string, MenuItem> menu(std::vector<std::string>* order = nullptr) {
    std::map<std::string, MenuItem> items;
    GVariant* reply = call(menu_path(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    walk(layout, items, order);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }
  void walk(GVariant* node, std::map<std::string, MenuItem>& items, std::vector<std::string>* order) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
    if (id != 0) {
      MenuItem item{id, -1};
      const gchar* label = nullptr;
      const gchar* type = nullptr;
      g_variant_lookup(properties, "toggle-state", "i", &item.toggle_state);
      std::string name = g_variant_lookup(properties, "label", "&s", &label) ? label : "";
      if (g_variant_lookup(properties, "type", "&s", &type) && std::string(type) == "separator") name = "-";
      if (order != nullptr) order->push_back(name);
      if (name != "-") items[name] = item;
    }
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      walk(child, items, order);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
  }
  void click_menu(const std::string& label) {
    auto items = menu();
    ASSERT_TRUE(items.contains(label)) << label;
    GVariant* reply = call(menu_path(), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", items[label].id, "clicked", g_variant_new_int32(0), 0u));
    if (reply != nullptr) g_variant_unref(reply);
  }

  // The panel window while it is shown.
  std::optional<Geometry> panel() {
    std::string id = run("xdotool search --onlyvisible --name '^Tavlin$' 2>/dev/null | head -n1");
    if (id.empty()) return std::nullopt;
    std::string shell = run("xdotool getwindowgeometry --shell " + id);
    Geometry g;
    std::smatch m;
    auto field = [&](const char* name) {
      std::regex re(std::string(name) + "=(-?[0-9]+)");
      return std::regex_search(shell, m, re) ? std::stoi(m[1]) : -1;
    };
    g.x = field("X");
    g.y = field("Y");
    g.width = field("WIDTH");
    g.height = field("HEIGHT");
    return g;
  }
  // Saves the panel's part of the screen (or `area`) and answers how many colours it holds.
  int screenshot(const std::string& name, std::optional<Geometry> area = std::nullopt) {
    std::optional<Geometry> g = area ? area : panel();
    if (!g) return 0;
    fs::create_directories(artifacts);
    fs::path whole = root / (name + "-root.png");
    fs::path part = artifacts / (name + ".png");
    // The screen is taken once the page has painted: two pictures in a row are the same.
    std::string previous;
    eventually([&] {
      std::this_thread::sleep_for(250ms);
      run("import -window root " + whole.string());
      run("convert " + whole.string() + " -crop " + std::to_string(g->width) + "x" + std::to_string(g->height) +
          "+" + std::to_string(g->x) + "+" + std::to_string(g->y) + " +repage " + part.string());
      std::string picture = read_file(part);
      bool same = picture == previous;
      previous = std::move(picture);
      return same;
    }, 5s);
    std::string colours = run("convert " + part.string() + " -format %k info:");
    return colours.empty() ? 0 : std::stoi(colours);
  }
  // Clicks the centre of the first element `selector` matches whose text contains `text`.
  void click_element(const std::string& selector, const std::string& text) {
    Json rect = script("const el = [...document.querySelectorAll(" + Json(selector).dump() +
                       ")].find(e => e.innerText.includes(" + Json(text).dump() +
                       ")); if (!el) return null; const r = el.getBoundingClientRect();"
                       " return {x: r.x + r.width / 2, y: r.y + r.height / 2};")["value"];
    ASSERT_TRUE(rect.is_object()) << selector << " " << text;
    std::optional<Geometry> g = panel();
    ASSERT_TRUE(g);
    int x = g->x + static_cast<int>(rect["x"].get<double>());
    int y = g->y + static_cast<int>(rect["y"].get<double>());
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }
};

Desktop* desktop = nullptr;

class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new Desktop;  // NOLINT: lives for the suite; released in TearDownTestSuite
    const char* bin = std::getenv("TAVLIN_BIN_DIR");
    const char* artifacts = std::getenv("TAVLIN_SCREENSHOTS");
    desktop->bin = bin != nullptr ? bin : ".";
    desktop->artifacts = artifacts != nullptr ? artifacts : "screenshots";
    desktop->start(true);
    desktop->launch();
  }
  static void TearDownTestSuite() {
    desktop->stop();
    std::error_code ignored;
    fs::remove_all(desktop->root, ignored);
    delete desktop;  // NOLINT
    desktop = nullptr;
  }
  void SetUp() override {
    // Those after the quit start the application themselves.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.starts_with("Without") || name.starts_with("NoWayOfEnding") || name.starts_with("AFlood")) return;
    ASSERT_FALSE(desktop->exit_status) << "the application has ended:\n" << read_file(desktop->root / "stdout.log");
  }
};

TEST_F(DesktopTest, StartsWithItsInfoLinesAndRegistersTheTrayIcon) {
  Desktop& d = *desktop;
  ASSERT_TRUE(d.stand_ins->wait([](auto& items, auto&) { return !items.empty(); }, 20s))
      << read_file(d.root / "stdout.log");
  EXPECT_TRUE(d.item().starts_with("org.kde.StatusNotifierItem-"));
  std::string log = read_file(d.log_file());
  for (const char* line : {"[tavlin_desktop_lib::app_nap][INFO] App Nap disabled via NSProcessInfo background activity",
                           "[tavlin_desktop_lib::webkit_config][INFO] WebKit inactiveSchedulingPolicy set to None",
                           "[tavlin_desktop_lib][INFO] Tavlin v2.2.1 starting"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
  }

  GVariant* tooltip = d.property("ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &title);
  EXPECT_STREQ(title, "Tavlin");
  g_variant_unref(tooltip);
  GVariant* pixmaps = d.property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0, height = 0;
  GVariant* pixels = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &pixels);
  EXPECT_GT(width, 0);
  EXPECT_EQ(g_variant_n_children(pixels), static_cast<gsize>(width) * height * 4);
  g_variant_unref(pixels);
  g_variant_unref(pixmaps);

  std::vector<std::string> order;
  auto items = d.menu(&order);
  EXPECT_EQ(order, (std::vector<std::string>{"Show Tavlin", "Settings", "-", "Start tunnel…", "Stop tunnel",
                                             "Open inspector", "-", "Debug Level", "Error", "Warn", "Info", "Debug",
                                             "Trace", "-", "Copy Log Path", "-", "About Tavlin", "Quit Tavlin"}));
  EXPECT_EQ(items["Error"].toggle_state, 1);  // nothing stored: error
  EXPECT_EQ(items["Trace"].toggle_state, 0);
}

TEST_F(DesktopTest, FromTheMenuBeforeAnyClickThePanelOpensAtTheTopRightCorner) {
  Desktop& d = *desktop;
  d.click_menu("Show Tavlin");
  std::optional<Geometry> g;
  EXPECT_TRUE(eventually([&] {
    g = d.panel();
    return g && g->x == 1280 - kPanelWidth && g->y == 0;
  })) << where(g);
  d.activate(kClickX, kClickY);  // shown: the click hides it
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));
}

TEST_F(DesktopTest, ActivateShowsThePanelUnderTheIconAndASecondHidesIt) {
  Desktop& d = *desktop;
  ASSERT_FALSE(d.panel()) << "the window starts hidden";
  d.activate(kClickX, kClickY);
  ASSERT_TRUE(eventually([&] { return d.panel().has_value(); }));
  std::optional<Geometry> g;
  ASSERT_TRUE(eventually([&] {
    g = d.panel();
    return g && g->x == kPanelX && g->y == kPanelY;
  })) << "at " << (g ? std::to_string(g->x) + "," + std::to_string(g->y) : "nowhere");
  EXPECT_EQ(g->width, kPanelWidth);
  // The panel floats above other windows and, as an accessory's window, stays off the taskbar
  // and pager.
  std::string state = run("xprop -id $(xdotool search --onlyvisible --name '^Tavlin$' | head -n1) _NET_WM_STATE");
  for (const char* flag : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(state.find(flag), std::string::npos) << flag << " in " << state;
  }
  // The page has drawn itself: its status line and more than a blank window's few colours.
  ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return d.screenshot("panel-light") > 50; }));

  d.activate(kClickX, kClickY);
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));

}

TEST_F(DesktopTest, StaysOnScreenForAnIconAtTheRightEdgeOrAtTheBottom) {
  Desktop& d = *desktop;
  struct Case {
    const char* name;
    int click_x, click_y;
    bool above;  // above the icon's square (click +- 12) rather than under it
  };
  for (const Case& c : {Case{"right edge", 1270, 12, false}, Case{"bottom", 640, 790, true},
                        Case{"bottom right corner", 1275, 795, true}}) {
    SCOPED_TRACE(c.name);
    d.activate(c.click_x, c.click_y);
    std::optional<Geometry> g;
    EXPECT_TRUE(eventually([&] {
      g = d.panel();
      if (!g || g->x < 0 || g->x + g->width > 1280 || g->y < 0 || g->y + g->height > 800) return false;
      int icon_top = c.click_y - 12;
      return c.above ? g->y + g->height == icon_top - 4 : g->y == c.click_y + 12 - 6;
    })) << where(g);
    d.activate(c.click_x, c.click_y);
    EXPECT_TRUE(eventually([&] { return !d.panel(); }));
  }
}

TEST_F(DesktopTest, StartsATunnelFromThePanelAndStopsIt) {
  Desktop& d = *desktop;
  d.activate(kClickX, kClickY);
  ASSERT_TRUE(eventually([&] { return d.panel().has_value(); }));
  ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));

  // Typed and clicked like a user would.
  Json port = d.script("const r = document.querySelector('input[type=number]').getBoundingClientRect();"
                       " return {x: r.x + r.width / 2, y: r.y + r.height / 2};")["value"];
  std::optional<Geometry> g = d.panel();
  ASSERT_TRUE(port.is_object() && g);
  run("xdotool mousemove " + std::to_string(g->x + static_cast<int>(port["x"].get<double>())) + " " +
      std::to_string(g->y + static_cast<int>(port["y"].get<double>())) + " click 1");
  ASSERT_TRUE(eventually([&] {
    return d.script("return document.hasFocus() && document.activeElement.type === 'number';")["value"] == true;
  })) << "the panel is key and the port field has the focus";
  run("xdotool type --delay 30 3000");
  // The keys reach the web process on their own way; the click may not overtake the last of them.
  ASSERT_TRUE(eventually([&] {
    return d.script("return document.activeElement.value;")["value"] == "3000";
  })) << "the port field holds what was typed";
  d.click_element("button", "Start");

  ASSERT_TRUE(eventually([&] { return d.page_text().find("Live · 127.0.0.1:3000") != std::string::npos; }))
      << d.page_text();
  EXPECT_NE(d.page_text().find("http://127.0.0.1:3000"), std::string::npos);
  // The QR code is drawn on the live card's canvas.
  Json dark_pixels = d.script(
      "const c = document.querySelector('canvas'); const p = c.getContext('2d').getImageData(0, 0, c.width,"
      " c.height).data; let n = 0; for (let i = 0; i < p.length; i += 4) if (p[i] < 100 && p[i + 3] > 0) n++;"
      " return n;")["value"];
  EXPECT_GT(dark_pixels.get<int>(), 1000);
  ASSERT_TRUE(d.stand_ins->wait(
      [](auto&, auto& shown) {
        return std::any_of(shown.begin(), shown.end(), [](auto& n) { return n.summary == "Tunnel live"; });
      },
      10s));
  for (const auto& shown : d.stand_ins->notifications()) {
    if (shown.summary != "Tunnel live") continue;
    EXPECT_NE(shown.body.find("http://127.0.0.1:3000"), std::string::npos);
    EXPECT_TRUE(shown.icon.ends_with("icons/128x128.png")) << shown.icon;
  }
  // The panel has taken the live card's height before it is pictured.
  EXPECT_TRUE(eventually([&] {
    return d.script("return Math.abs(document.getElementById('root').getBoundingClientRect().height -"
                    " window.innerHeight) < 2;")["value"] == true;
  }));
  EXPECT_TRUE(eventually([&] { return d.screenshot("panel-live-light") > 50; }));

  d.click_element("button", "Stop tunnel");
  EXPECT_TRUE(eventually([&] {
    Json state = d.script("return await window.__tavlinBridge.invoke('tunnel_state', {});")["value"];
    return state.is_object() && state["running"] == false;
  }));
  EXPECT_TRUE(eventually([&] { return d.page_text().find("Live · ") == std::string::npos; }, 10s));
  // The stop's answer says it is done: the status line does not stay at "Stopping…".
  EXPECT_TRUE(eventually([&] { return d.page_text().find("Stopped") != std::string::npos; }, 10s)) << d.page_text();
  // The next poll drops the live card.
  EXPECT_TRUE(eventually([&] { return d.script("return document.querySelector('canvas') === null;")["value"] == true; },
                         10s));
}

TEST_F(DesktopTest, ThePageCannotCallRefusedCommandsNorLeaveItsOrigin) {
  Desktop& d = *desktop;
  Json exit = d.script("return await window.__tavlinBridge.invoke('plugin:process|exit', {code: 3});", false);
  EXPECT_FALSE(exit.value("ok", true));
  EXPECT_NE(exit.value("error", std::string()).find("plugin:process|exit"), std::string::npos) << exit.dump();
  Json unknown = d.script("return await window.__tavlinBridge.invoke('Login', {});", false);
  EXPECT_NE(unknown.value("error", std::string()).find("Command Login not found"), std::string::npos);

  // The refusal is logged only at debug level, which this target never writes, and the page sees
  // nothing of it: no event tells that the decision was made, so the test gives a navigation the
  // time to happen. about:blank needs no network, so one that was let through shows within it.
  for (const char* away : {"https://example.com/", "about:blank"}) {
    SCOPED_TRACE(away);
    d.script("location.href = " + Json(away).dump() + "; return null;");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(d.script("return location.href;")["value"], "tavlin://localhost/index.html");
  }
  // Answered after the refused exit: the process outlived it, and nothing of the exit was run.
  EXPECT_TRUE(d.script("return await window.__tavlinBridge.invoke('auth_status', {});")["value"].is_boolean());
  EXPECT_FALSE(d.wait_exit(0ms));
}

TEST_F(DesktopTest, ServesThePageFilesWithTheDocumentForAnyOtherPath) {
  Desktop& d = *desktop;
  Json served = d.script(
      "const get = async (p) => { const r = await fetch(p); return [r.status, r.headers.get('content-type'),"
      " (await r.text()).length]; };"
      " const script = document.querySelector('script[type=module]').getAttribute('src');"
      " return {doc: await get('/'), settings: await get('/settings?x=1#y'), other: await get('/assets/other.js'),"
      " script: await get(script)};")["value"];
  ASSERT_TRUE(served.is_object()) << served.dump();
  EXPECT_EQ(served["doc"][0], 200);
  EXPECT_EQ(served["doc"][1], "text/html");
  EXPECT_EQ(served["settings"], served["doc"]);
  EXPECT_EQ(served["other"], served["doc"]);
  EXPECT_EQ(served["script"][1], "text/javascript");
  EXPECT_GT(served["script"][2].get<int>(), 100000);
}

TEST_F(DesktopTest, DarkThemeScreenshot) {
  Desktop& d = *desktop;
  if (!d.panel()) d.activate(kClickX, kClickY);
  ASSERT_TRUE(eventually([&] { return d.panel().has_value(); }));
  // Through the page's own switch, so everything it draws (the QR code too) takes the theme.
  auto flip_theme = [&](bool dark) {
    d.click_menu("Settings");
    ASSERT_TRUE(eventually([&] { return d.page_text().find("Dark mode") != std::string::npos; }));
    d.script("document.querySelector(\"[role=switch][aria-label='Dark mode']\").click(); return null;");
    ASSERT_TRUE(eventually([&] {
      return d.script("return document.documentElement.classList.contains('dark');")["value"] == dark;
    }));
    d.click_menu("Show Tavlin");
    ASSERT_TRUE(eventually([&] { return d.page_text().find("Dark mode") == std::string::npos; }));
  };
  flip_theme(true);
  EXPECT_TRUE(eventually([&] {
    return d.script("return Math.abs(document.getElementById('root').getBoundingClientRect().height -"
                    " window.innerHeight) < 2;")["value"] == true;
  })) << "the panel has taken the overview's height";
  EXPECT_TRUE(eventually([&] { return d.screenshot("panel-dark") > 50; }));
  flip_theme(false);
}

TEST_F(DesktopTest, TrayMenuNavigatesStopsSetsTheLevelAndQuits) {
  Desktop& d = *desktop;
  // Hidden, whatever it was: one click on a shown panel, then waited for, since a second click
  // before the first has taken effect would show it again.
  if (d.panel()) d.activate(kClickX, kClickY);
  ASSERT_TRUE(eventually([&] { return !d.panel(); }));

  d.click_menu("Settings");
  ASSERT_TRUE(eventually([&] { return d.panel().has_value(); }));
  EXPECT_TRUE(eventually([&] { return d.page_text().find("Launch at login") != std::string::npos; }));
  d.click_menu("Show Tavlin");
  EXPECT_TRUE(eventually([&] { return d.page_text().find("Launch at login") == std::string::npos; }));

  d.click_menu("Debug");
  EXPECT_TRUE(eventually([&] {
    auto items = d.menu();
    return items["Debug"].toggle_state == 1 && items["Error"].toggle_state == 0;
  }));
  Json settings = Json::parse(read_file(d.data_dir() / "settings.json"), nullptr, false);
  EXPECT_EQ(settings.value("logLevel", Json()), "debug") << settings.dump();

  // The log file's path goes to the desktop clipboard.
  d.click_menu("Copy Log Path");
  EXPECT_TRUE(eventually([&] { return run("xclip -o -selection clipboard 2>/dev/null") == d.log_file().string(); }))
      << run("xclip -o -selection clipboard 2>&1");

  d.script("await window.__tavlinBridge.invoke('start_tunnel', {config: {protocol: 'http', port: 4000,"
           " subdomain: null, domain: null}}); return null;");
  ASSERT_TRUE(eventually([&] {
    Json state = d.script("return await window.__tavlinBridge.invoke('tunnel_state', {});")["value"];
    return state.is_object() && !state["ready"].is_null();
  }));
  d.click_menu("Stop tunnel");
  EXPECT_TRUE(eventually([&] {
    Json state = d.script("return await window.__tavlinBridge.invoke('tunnel_state', {});")["value"];
    return state.is_object() && state["running"] == false && state["ready"].is_null();
  }));

  d.click_menu("Quit Tavlin");
  ASSERT_TRUE(d.wait_exit(10s));
  EXPECT_EQ(*d.exit_status, 0);
}

// However the application ends, the tunnel client it runs ends with it. An orderly end stops the
// client through the application, which says so in its log; a SIGKILL leaves that to the kernel.
TEST_F(DesktopTest, NoWayOfEndingTheApplicationLeavesItsClientRunning) {
  Desktop& d = *desktop;
  ASSERT_TRUE(d.exit_status) << "the previous run has quit";
  struct Way {
    const char* name;
    int signal;  // none: the tray menu's quit item
    bool orderly;
  };
  for (const Way& way : {Way{"the tray menu's quit", 0, true}, Way{"SIGTERM", SIGTERM, true},
                         Way{"SIGINT", SIGINT, true}, Way{"SIGHUP", SIGHUP, true}, Way{"SIGKILL", SIGKILL, false}}) {
    SCOPED_TRACE(way.name);
    std::ofstream(d.data_dir() / "settings.json") << R"({"logLevel":"info"})";
    fs::remove(d.log_file());
    std::size_t registered = d.stand_ins->items().size();
    d.launch();
    ASSERT_TRUE(d.stand_ins->wait([&](auto& items, auto&) { return items.size() > registered; }, 30s))
        << read_file(d.root / "stdout.log");
    ASSERT_TRUE(eventually([&] {
      std::optional<Json> answer = d.try_script("return await window.__tavlinBridge.invoke('tunnel_state', {});", 5s);
      return answer && answer->value("value", Json()).is_object();
    }, 60s));
    d.script("await window.__tavlinBridge.invoke('start_tunnel', {config: {protocol: 'http', port: 4000,"
             " subdomain: null, domain: null}}); return null;");
    ASSERT_TRUE(eventually([&] {
      Json state = d.script("return await window.__tavlinBridge.invoke('tunnel_state', {});")["value"];
      return state.is_object() && !state["ready"].is_null();
    }));
    std::optional<pid_t> client = d.client();
    ASSERT_TRUE(client) << "no client among the application's children";

    if (way.signal == 0) {
      d.click_menu("Quit Tavlin");
    } else {
      kill(d.pid, way.signal);
    }
    ASSERT_TRUE(d.wait_exit(30s));
    EXPECT_EQ(*d.exit_status, way.signal == 0 ? 0 : 128 + way.signal);
    EXPECT_TRUE(eventually([&] { return ended(*client); }, 30s)) << "client " << *client << " still runs";
    std::string log = read_file(d.log_file());
    EXPECT_EQ(log.find("[tavlin_desktop_lib][INFO] stopped the tunnel client as the application ends") !=
                  std::string::npos,
              way.orderly)
        << log;
  }
}

}  // namespace

namespace {

// A client writing 8,700 ready and error lines a second for ten seconds, after starting a helper
// that leaves its group and session: the page keeps answering, the desktop sees a few
// notifications, and quitting ends the helper too.
TEST_F(DesktopTest, AFloodOfClientEventsKeepsThePageAnsweringAndTheDesktopQuiet) {
  Desktop& d = *desktop;
  if (!d.exit_status) {  // run on its own
    kill(d.pid, SIGTERM);
    ASSERT_TRUE(d.wait_exit(30s));
  }
  setenv("TAVLIN_DEV_SCENARIO", "setsid-helper,event-flood", 1);
  std::ofstream(d.data_dir() / "settings.json") << R"({"logLevel":"info"})";
  std::size_t registered = d.stand_ins->items().size();
  d.launch();
  unsetenv("TAVLIN_DEV_SCENARIO");
  ASSERT_TRUE(d.stand_ins->wait([&](auto& items, auto&) { return items.size() > registered; }, 30s));
  ASSERT_TRUE(eventually([&] {
    std::optional<Json> answer = d.try_script("return await window.__tavlinBridge.invoke('tunnel_state', {});", 5s);
    return answer && answer->value("value", Json()).is_object();
  }, 60s));
  std::size_t shown_before = d.stand_ins->notifications().size();
  d.script("await window.__tavlinBridge.invoke('start_tunnel', {config: {protocol: 'http', port: 4000,"
           " subdomain: null, domain: null}}); return null;");
  auto started = std::chrono::steady_clock::now();
  // The page's answer to a call through the bridge, during the burst and for a while after it.
  std::chrono::milliseconds slowest{0};
  while (std::chrono::steady_clock::now() - started < 13s) {
    auto asked = std::chrono::steady_clock::now();
    std::optional<Json> answer =
        d.try_script("return (await window.__tavlinBridge.invoke('tunnel_state', {})).running;", 10s);
    ASSERT_TRUE(answer) << "the page did not answer within 10 s, "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(asked - started).count()
                        << " ms into the burst";
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - asked));
    std::this_thread::sleep_for(250ms);
  }
  std::cout << "slowest answer of the page during and after the burst: " << slowest.count() << " ms" << std::endl;
  // The burst ended with a ready line (the panel is hidden: its text as the document holds it).
  auto text = [&] { return d.script("return document.body.textContent;")["value"].get<std::string>(); };
  EXPECT_TRUE(eventually([&] { return text().find("Live · 127.0.0.1:4000") != std::string::npos; }, 10s)) << text();
  std::map<std::string, int> shown;
  auto notifications = d.stand_ins->notifications();
  for (std::size_t i = shown_before; i < notifications.size(); ++i) ++shown[notifications[i].summary];
  EXPECT_GE(shown["Tunnel live"], 1);
  EXPECT_LE(shown["Tunnel live"], 4);
  EXPECT_GE(shown["Tunnel error"], 1);
  EXPECT_LE(shown["Tunnel error"], 4);

  std::optional<pid_t> client = d.client();
  ASSERT_TRUE(client);
  std::vector<pid_t> helpers = children_of(*client);
  ASSERT_EQ(helpers.size(), 1u) << "the helper whose parent left it hangs below the client";
  kill(d.pid, SIGTERM);
  ASSERT_TRUE(d.wait_exit(30s));
  EXPECT_TRUE(eventually([&] { return ended(*client) && ended(helpers[0]); }, 30s));
}

TEST_F(DesktopTest, WithoutATrayHostItSaysSoAndKeepsRunning) {
  Desktop& d = *desktop;
  ASSERT_TRUE(d.exit_status) << "the previous run has quit";
  d.stand_ins.reset();  // the tray host and the notification server are gone
  std::ofstream(d.data_dir() / "settings.json") << "{}";  // the default level: errors only
  d.launch();
  EXPECT_TRUE(eventually([&] {
    return read_file(d.log_file()).find("[tavlin_shell::gtk::tray][ERROR] no tray host") != std::string::npos;
  })) << read_file(d.log_file());
  // And on standard error, as a line of its own.
  EXPECT_TRUE(eventually([&] { return read_file(d.root / "stdout.log").find("\nno tray host") != std::string::npos; }))
      << read_file(d.root / "stdout.log");
  // The page still runs in the hidden window (once it has loaded).
  EXPECT_TRUE(eventually([&] {
    std::optional<Json> answer = d.try_script("return await window.__tavlinBridge.invoke('auth_status', {});", 5s);
    return answer && answer->value("value", Json()).is_boolean();
  }, 60s));
  EXPECT_FALSE(d.wait_exit(500ms));
}

}  // namespace

// The same executable on a real desktop: Debian's xfce4-panel (its systray plugin is the tray host
// and watcher), xfwm4 and xfce4-notifyd, with the panel set to the bottom or the top of the
// screen through xfconf. The icon is clicked where the panel draws it.
namespace {

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

const char* const kPanelChannel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
)";

pid_t spawn(const fs::path& log, std::vector<std::string> argv) {
  pid_t child = fork();
  if (child == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return child;
}

std::optional<Geometry> parse_geometry(const std::string& text) {
  std::smatch m;
  static const std::regex re("([0-9]+)x([0-9]+)\\+(-?[0-9]+)\\+(-?[0-9]+)");
  if (!std::regex_search(text, m, re)) return std::nullopt;
  return Geometry{std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])};
}

struct Xfce {
  std::vector<pid_t> pids;
  Geometry icon;  // where the panel draws our icon while it sits at the bottom

  // The whole X screen, in device pixels.
  static Geometry screen() {
    std::istringstream size(run("xdotool getdisplaygeometry"));
    Geometry whole;
    size >> whole.width >> whole.height;
    return whole;
  }
  // The desktop panel's own window: the one as wide, or as tall, as the screen.
  static std::optional<Geometry> bar() {
    Geometry whole = screen();
    std::istringstream ids(run("xdotool search --onlyvisible --class xfce4-panel 2>/dev/null"));
    for (std::string id; std::getline(ids, id);) {
      std::string shell = run("xdotool getwindowgeometry --shell " + id);
      std::smatch m;
      auto field = [&](const char* name) {
        return std::regex_search(shell, m, std::regex(std::string(name) + "=(-?[0-9]+)")) ? std::stoi(m[1]) : -1;
      };
      Geometry bar{field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
      if ((bar.width == whole.width && bar.height < 200) || (bar.height == whole.height && bar.width < 200)) {
        return bar;
      }
    }
    return std::nullopt;
  }
  // Where the screen differs from the picture `before` (a picture of now is taken beside it).
  static std::optional<Geometry> changed_since(const fs::path& before) {
    fs::path now = before.parent_path() / ("now-" + before.filename().string());
    run("import -window root " + now.string());
    return parse_geometry(run("convert " + before.string() + " " + now.string() +
                              " -compose difference -composite -threshold 0 -format %@ info:"));
  }
  static bool host_ready(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool ready = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return ready;
  }

  // Starts the desktop in the test's home: services the session bus starts on demand (xfconfd)
  // get the test's XDG directories too. `channel` sets the desktop panel up; the desktop is ready
  // once its bar is `placed`.
  // xfwm4 runs without its compositor; `switchable`, it can be turned on through xfconf.
  void start(Desktop& d, const char* channel, const std::function<bool(const Geometry&)>& placed,
             bool switchable) {
    run("dbus-update-activation-environment HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME XDG_CACHE_HOME"
        " XDG_RUNTIME_DIR DISPLAY NO_AT_BRIDGE GTK_A11Y GDK_SCALE");
    fs::path channels = d.root / "config" / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(channels);
    std::ofstream(channels / "xfce4-panel.xml") << channel;
    std::ofstream(channels / "xfwm4.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfwm4" version="1.0">
  <property name="general" type="empty">
    <property name="use_compositing" type="bool" value="false"/>
  </property>
</channel>
)";
    pids.push_back(spawn(d.root / "xfwm4.log", switchable ? std::vector<std::string>{"xfwm4"}
                                                          : std::vector<std::string>{"xfwm4", "--compositor=off"}));
    pids.push_back(spawn(d.root / "notifyd.log", {"/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"}));
    pids.push_back(spawn(d.root / "xfce4-panel.log", {"xfce4-panel"}));
    ASSERT_TRUE(eventually([&] { return host_ready(d.bus) && bar() && placed(*bar()); }, 30s))
        << read_file(d.root / "xfce4-panel.log");

    // The icon is what the panel draws new once the item has registered.
    fs::path before = d.root / "bar-before.png";
    Geometry strip = *bar();
    std::string crop = " -crop " + std::to_string(strip.width) + "x" + std::to_string(strip.height) + "+" +
                       std::to_string(strip.x) + "+" + std::to_string(strip.y) + " +repage ";
    run("import -window root" + crop + before.string());
    d.launch();
    ASSERT_TRUE(eventually([&] { return !d.item().empty(); }, 30s)) << read_file(d.root / "stdout.log");
    fs::path after = d.root / "bar-after.png";
    std::string previous;
    std::optional<Geometry> found;
    ASSERT_TRUE(eventually(
        [&] {
          run("import -window root" + crop + after.string());
          std::string box = run("convert " + before.string() + " " + after.string() +
                                " -compose difference -composite -threshold 0 -format %@ info:");
          found = parse_geometry(box);
          bool settled = found && found->width > 0 && found->width <= 128 && found->height <= 128 && box == previous;
          previous = box;
          return settled;
        },
        30s))
        << "the icon never appeared on the panel: " << previous;
    icon = *found;
    icon.x += strip.x;
    icon.y += strip.y;
  }
  void stop() {
    for (pid_t child : pids) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
  }
};

Xfce* xfce = nullptr;

class XfceDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { begin(kPanelChannel, [](const Geometry& b) { return b.y > 0; }); }
  static void begin(const char* channel, const std::function<bool(const Geometry&)>& placed,
                    bool switchable_compositor = false) {
    desktop = new Desktop;  // NOLINT: lives for the suite; released in TearDownTestSuite
    xfce = new Xfce;        // NOLINT: likewise
    const char* bin = std::getenv("TAVLIN_BIN_DIR");
    const char* artifacts = std::getenv("TAVLIN_SCREENSHOTS");
    desktop->bin = bin != nullptr ? bin : ".";
    desktop->artifacts = artifacts != nullptr ? artifacts : "screenshots";
    desktop->start(false);
    xfce->start(*desktop, channel, placed, switchable_compositor);
  }
  static void TearDownTestSuite() {
    desktop->stop();
    xfce->stop();
    std::error_code ignored;
    fs::remove_all(desktop->root, ignored);
    delete desktop;  // NOLINT
    delete xfce;     // NOLINT
    desktop = nullptr;
    xfce = nullptr;
  }
  void SetUp() override {
    ASSERT_GT(xfce->icon.width, 0) << "no icon on the desktop panel";
    ASSERT_FALSE(desktop->exit_status) << "the application has ended:\n" << read_file(desktop->root / "stdout.log");
  }
  static void click_icon(int button) {
    int x = xfce->icon.x + xfce->icon.width / 2;
    int y = xfce->icon.y + xfce->icon.height / 2;
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + std::to_string(button));
  }
  // Clicks the icon until the panel shows: a notification bubble may lie over the icon, and a
  // click on it takes the bubble away.
  static bool show_by_click(Desktop& d) {
    return eventually(
        [&] {
          click_icon(1);
          return eventually([&] { return d.panel().has_value(); }, 5s);
        },
        20s);
  }
  // The panel once the page has sized it and the window has stopped moving.
  static std::optional<Geometry> settled_panel(Desktop& d) {
    std::optional<Geometry> settled;
    eventually([&] {
      std::optional<Geometry> first = d.panel();
      std::this_thread::sleep_for(300ms);
      settled = d.panel();
      return first && settled && where(first) == where(settled);
    });
    return settled;
  }
  // The panel and the desktop panel's strip in one picture.
  static Geometry with_bar(const Geometry& panel) {
    run("xdotool mousemove 0 " + std::to_string(kScreenHeight / 2));  // no tooltip over the picture
    std::optional<Geometry> b = Xfce::bar();
    int top = std::min(panel.y, b ? b->y : panel.y);
    int bottom = std::max(panel.y + panel.height, b ? b->y + b->height : 0);
    return Geometry{0, top, kScreenWidth, bottom - top};
  }
};

TEST_F(XfceDesktopTest, FromTheMenuBeforeAnyClickThePanelOpensAboveABottomTray) {
  Desktop& d = *desktop;
  // The host draws the menu above the bottom bar, then takes it away again.
  fs::path before = d.root / "menu-before.png";
  run("import -window root " + before.string());
  int bar_top = Xfce::bar()->y;
  click_icon(3);
  std::optional<Geometry> changed;
  ASSERT_TRUE(eventually([&] {
    changed = Xfce::changed_since(before);
    return changed && changed->y < bar_top;
  })) << "no menu opened: " << where(changed);
  run("xdotool key Escape");
  ASSERT_TRUE(eventually([&] {
    changed = Xfce::changed_since(before);
    return !changed || changed->y >= bar_top;
  })) << "the menu stays open: " << where(changed);
  d.click_menu("Show Tavlin");
  std::optional<Geometry> g;
  EXPECT_TRUE(eventually([&] {
    g = d.panel();
    return g && g->x + g->width <= kScreenWidth && g->y + g->height <= xfce->icon.y && g->y + g->height > xfce->icon.y - 40;
  })) << where(g) << ", icon at " << where(xfce->icon);
  click_icon(1);  // the panel is not over the icon: the click reaches it and hides the panel
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));
}

TEST_F(XfceDesktopTest, ClicksOnABottomTrayShowThePanelAboveTheIconAndHideIt) {
  Desktop& d = *desktop;
  click_icon(1);

  std::optional<Geometry> g;
  ASSERT_TRUE(eventually([&] {
    g = d.panel();
    return g && g->x >= 0 && g->x + g->width <= kScreenWidth && g->y >= 0 && g->y + g->height <= xfce->icon.y &&
           g->y + g->height > xfce->icon.y - 40;
  })) << where(g) << ", icon at " << where(xfce->icon);
  ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));
  // Sized by the page, it is placed again: still whole and above the icon.
  g = settled_panel(d);
  ASSERT_TRUE(g && g->y >= 0 && g->y + g->height <= xfce->icon.y) << where(g) << ", icon at " << where(xfce->icon);
  EXPECT_TRUE(eventually([&] { return d.screenshot("panel-above-bottom-tray-xfce", with_bar(*g)) > 50; }));

  // A double click while the panel has the focus: both clicks reach the application before it
  // hears of the focus loss that the first one's hide brings, as on a busy machine. The panel
  // ends shown and gets the focus back.
  auto focused = [] { return run("xdotool getwindowfocus getwindowname 2>/dev/null") == "Tavlin\n"; };
  ASSERT_TRUE(eventually(focused));
  kill(d.pid, SIGSTOP);
  for (int click = 0; click < 2; ++click) {
    g_dbus_connection_call(d.bus, d.item().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", xfce->icon.x + 8, xfce->icon.y + 8), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }
  g_dbus_connection_flush_sync(d.bus, nullptr, nullptr);
  kill(d.pid, SIGCONT);
  EXPECT_TRUE(eventually([&] { return d.panel() && focused(); })) << "hidden by the first click's focus loss";
  d.page_text();  // a round trip through the application's main loop
  EXPECT_TRUE(d.panel());

  click_icon(1);
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));
}

TEST_F(XfceDesktopTest, AtTheTopRightThePanelStaysOnTheScreen) {
  Desktop& d = *desktop;
  Geometry bottom_bar = *Xfce::bar();
  run("xfconf-query -c xfce4-panel -p /panels/panel-1/position -s 'p=6;x=0;y=0'");
  ASSERT_TRUE(eventually([&] {
    std::optional<Geometry> b = Xfce::bar();
    return b && b->y == 0;
  }));
  xfce->icon.y -= bottom_bar.y;
  // The icon is drawn again at its new place before it takes clicks.
  std::optional<Geometry> g;
  ASSERT_TRUE(eventually(
      [&] {
        click_icon(1);
        return eventually([&] { return d.panel().has_value(); }, 5s);
      },
      20s));
  EXPECT_TRUE(eventually([&] {
    g = d.panel();
    // The window manager keeps windows off the desktop panel's strip: just under it then.
    std::optional<Geometry> b = Xfce::bar();
    return g && b && g->x == kScreenWidth - g->width && g->y >= 0 && g->y <= b->y + b->height;
  })) << where(g) << ", icon at " << where(xfce->icon);
  ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));
  g = settled_panel(d);
  ASSERT_TRUE(g && g->x == kScreenWidth - g->width) << where(g);
  EXPECT_TRUE(eventually([&] { return d.screenshot("panel-at-right-edge-xfce", with_bar(*g)) > 50; }));
  // A click into another window takes the focus away, which hides the panel.
  pid_t other = spawn(d.root / "xmessage.log", {"xmessage", "-geometry", "+100+300", "elsewhere"});
  ASSERT_TRUE(eventually([&] { return !run("xdotool search --onlyvisible --name '^xmessage$'").empty(); }));
  EXPECT_TRUE(eventually([&] {
    run("xdotool mousemove 120 320 click 1");
    return eventually([&] { return !d.panel(); }, 3s);
  }));
  kill(other, SIGTERM);
  waitpid(other, nullptr, 0);
}

TEST_F(XfceDesktopTest, ATunnelGoingLiveIsAnnouncedByTheDesktopsNotificationDaemon) {
  Desktop& d = *desktop;
  auto bubble = [] { return !run("xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null").empty(); };
  ASSERT_FALSE(bubble());
  d.script("await window.__tavlinBridge.invoke('start_tunnel', {config: {protocol: 'http', port: 4000,"
           " subdomain: null, domain: null}}); return null;");
  EXPECT_TRUE(eventually(bubble)) << read_file(d.log_file());
  d.script("await window.__tavlinBridge.invoke('stop_tunnel', {}); return null;");
}

}  // namespace

// Runs after the cases above, with the bar at the top. xfwm4 runs without its compositor: the
// panel's transparent margin would be painted black, so the window is cut to the card and its
// arrow, which leave 8 points at the sides and the bottom.
TEST_F(XfceDesktopTest, WithoutACompositorThePanelIsCutToItsCardAndArrow) {
  Desktop& d = *desktop;
  ASSERT_TRUE(show_by_click(d));
  ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));
  std::optional<Geometry> g = settled_panel(d);
  ASSERT_TRUE(g);
  std::string id = run("xdotool search --onlyvisible --name '^Tavlin$' | head -n1");
  std::string shape;
  EXPECT_TRUE(eventually([&] {
    shape = run("xwininfo -shape -id " + id);
    std::smatch m;
    static const std::regex extents("Window shape extents:\\s+([0-9]+)x([0-9]+)\\+(-?[0-9]+)\\+(-?[0-9]+)");
    return std::regex_search(shape, m, extents) && std::stoi(m[1]) == g->width - 16 && std::stoi(m[3]) == 8 &&
           std::stoi(m[2]) == g->height - 16 && std::stoi(m[4]) == 8;
  })) << shape << "\nfor the panel at " << where(g);
  click_icon(1);
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));
}

TEST_F(XfceDesktopTest, AClickAnywhereOutsideThePanelOrEscapeHidesIt) {
  Desktop& d = *desktop;
  Geometry bar = *Xfce::bar();
  struct Way {
    const char* name;
    std::string action;
  };
  const std::vector<Way> ways = {
      {"a click on the bare desktop", "mousemove 200 600 click 1"},
      {"a click on the bar beside the icon",
       "mousemove " + std::to_string(xfce->icon.x - 300) + " " + std::to_string(bar.y + bar.height / 2) + " click 1"},
      {"Escape", "key Escape"},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(show_by_click(d));
    ASSERT_TRUE(eventually([] { return run("xdotool getwindowfocus getwindowname 2>/dev/null") == "Tavlin\n"; }));
    // Inside, a click leaves it open.
    std::optional<Geometry> g = d.panel();
    run("xdotool mousemove " + std::to_string(g->x + g->width / 2) + " " + std::to_string(g->y + g->height - 20) +
        " click 1");
    d.page_text();  // a round trip through the application's main loop
    EXPECT_TRUE(d.panel());
    run("xdotool " + way.action);
    EXPECT_TRUE(eventually([&] { return !d.panel(); }, 5s));
  }
  // The tray icon still toggles it.
  click_icon(1);
  EXPECT_TRUE(eventually([&] { return d.panel().has_value(); }));
  click_icon(1);
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));
}

// The same desktop with its bar down the left or the right side of the screen, the tray half-way
// down it; and at window scaling 2 (GDK_SCALE=2 on a 2560 x 1600 screen), where xfce4-panel
// reports its clicks in logical pixels.
namespace {

// The bar down the left side (xfce4-panel's snap position 5; 1 is the right side), the tray
// between two expanding separators.
const char* const kSideBarChannel = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=5;x=0;y=0"/>
      <property name="mode" type="uint" value="1"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
        <value type="int" value="3"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
    <property name="plugin-3" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
  </property>
</channel>
)";

// The middle of the panel's arrow, in the page's points from the window's top-left corner.
std::pair<double, double> arrow_middle(Desktop& d) {
  Json at = d.script("const r = document.querySelector('.tray-arrow').getBoundingClientRect();"
                     " return [r.x + r.width / 2, r.y + r.height / 2];")["value"];
  if (!at.is_array()) return {-1, -1};
  return {at[0].get<double>(), at[1].get<double>()};
}

bool overlaps(const Geometry& a, const Geometry& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

class XfceSideBarTest : public XfceDesktopTest {
 protected:
  static void SetUpTestSuite() {
    begin(
        kSideBarChannel, [](const Geometry& b) { return b.x == 0 && b.height == Xfce::screen().height; }, true);
  }

  // A click on the icon opens the panel beside the bar, level with the icon, whole on the screen
  // and over neither the icon nor the bar; a second click on the icon hides it.
  static void opens_beside_the_bar(const std::string& screenshot) {
    Desktop& d = *desktop;
    Geometry bar = *Xfce::bar();
    Geometry whole = Xfce::screen();
    int icon_middle = xfce->icon.y + xfce->icon.height / 2;
    ASSERT_TRUE(show_by_click(d));
    ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));
    std::optional<Geometry> g = settled_panel(d);
    ASSERT_TRUE(g) << "no panel";
    bool beside = bar.x == 0 ? g->x >= bar.width : g->x + g->width <= bar.x;
    EXPECT_TRUE(beside && g->x >= 0 && g->x + g->width <= whole.width && g->y >= 0 &&
                g->y + g->height <= whole.height)
        << where(g) << ", bar at " << where(bar);
    EXPECT_FALSE(overlaps(*g, xfce->icon)) << where(g) << ", icon at " << where(xfce->icon);
    EXPECT_TRUE(g->y < icon_middle && icon_middle < g->y + g->height) << where(g) << ", icon at " << where(xfce->icon);
    // The arrow points at the icon, out of the edge facing it.
    auto [arrow_x, arrow_y] = arrow_middle(d);
    EXPECT_NEAR(g->y + arrow_y, icon_middle, 4);
    EXPECT_LT(bar.x == 0 ? arrow_x : g->width - arrow_x, 8);
    run("xdotool mousemove " + std::to_string(whole.width / 2) + " " + std::to_string(whole.height - 1));
    Geometry area{std::min(g->x, bar.x), 0, std::max(g->x + g->width, bar.x + bar.width) - std::min(g->x, bar.x),
                  whole.height};
    EXPECT_TRUE(eventually([&] { return d.screenshot(screenshot, area) > 50; }));
    click_icon(1);
    EXPECT_TRUE(eventually([&] { return !d.panel(); }));
  }
};

TEST_F(XfceSideBarTest, BesideALeftBarThePanelOpensNextToItLevelWithTheIcon) {
  opens_beside_the_bar("panel-beside-left-bar-xfce");
}

TEST_F(XfceSideBarTest, BesideARightBarThePanelOpensNextToItLevelWithTheIcon) {
  Geometry left = *Xfce::bar();
  run("xfconf-query -c xfce4-panel -p /panels/panel-1/position -s 'p=1;x=0;y=0'");
  ASSERT_TRUE(eventually([&] {
    std::optional<Geometry> b = Xfce::bar();
    return b && b->x > 0;
  }));
  xfce->icon.x += Xfce::bar()->x - left.x;
  opens_beside_the_bar("panel-beside-right-bar-xfce");
}

// Runs after the two above. The window is cut to the card only while nothing composites the screen.
TEST_F(XfceSideBarTest, TurningTheCompositorOnLeavesThePanelWholeAndOffCutsItAgain) {
  Desktop& d = *desktop;
  ASSERT_TRUE(show_by_click(d));
  std::string id = run("xdotool search --onlyvisible --name '^Tavlin$' | head -n1");
  auto cut = [&] { return run("xwininfo -shape -id " + id).find("Window shape extents") != std::string::npos; };
  EXPECT_TRUE(eventually(cut));
  run("xfconf-query -c xfwm4 -p /general/use_compositing -s true");
  EXPECT_TRUE(eventually([&] { return !cut(); })) << read_file(d.root / "xfwm4.log");
  run("xfconf-query -c xfwm4 -p /general/use_compositing -s false");
  EXPECT_TRUE(eventually(cut));
  click_icon(1);
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));
}

class XfceScaleTwoTest : public XfceDesktopTest {};

TEST_F(XfceScaleTwoTest, ClicksOnABottomTrayShowThePanelAboveTheIcon) {
  Desktop& d = *desktop;
  Geometry whole = Xfce::screen();
  ASSERT_EQ(whole.width, 2560) << "a 2560 x 1600 screen";
  int icon_middle = xfce->icon.x + xfce->icon.width / 2;
  click_icon(1);
  ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));
  std::optional<Geometry> g;
  EXPECT_TRUE(eventually([&] {
    g = settled_panel(d);
    return g && g->x >= 0 && g->x + g->width <= whole.width && g->y >= 0 && g->y + g->height <= xfce->icon.y &&
           g->y + g->height > xfce->icon.y - 80 && g->x < icon_middle && icon_middle < g->x + g->width;
  })) << where(g) << ", icon at " << where(xfce->icon);
  ASSERT_TRUE(g);
  // Once the page has sized the panel, the arrow points down at the icon out of its bottom edge,
  // as near the icon as the card's rounded corner lets it (page points are 2 pixels).
  EXPECT_TRUE(eventually([&] {
    g = settled_panel(d);
    auto [arrow_x, arrow_y] = arrow_middle(d);
    return g && std::abs(g->x + 2 * arrow_x - std::min(icon_middle, g->x + g->width - 2 * 29)) <= 6 &&
           2 * arrow_y > g->height - 2 * 15;
  })) << where(g);
  ASSERT_TRUE(g);
  run("xdotool mousemove 0 " + std::to_string(whole.height / 2));
  Geometry area{0, g->y, whole.width, Xfce::bar()->y + Xfce::bar()->height - g->y};
  EXPECT_TRUE(eventually([&] { return d.screenshot("panel-above-bottom-tray-xfce-scale-2", area) > 50; }));
  click_icon(1);
  EXPECT_TRUE(eventually([&] { return !d.panel(); }));
}

}  // namespace

// The panel's keyboard and pointer on the Xfce desktop (each on a session and a screen of its own):
// the page has the keyboard and keeps Tab inside, Escape is the page's first, a popup of the page's
// own is part of the panel, and a right click on the icon opens the host's menu.
namespace {

// Windows of the application's on the screen: the panel, and a popup of its page's while open.
int windows_shown(Desktop& d) {
  std::string ids = run("xdotool search --onlyvisible --pid " + std::to_string(d.pid) + " 2>/dev/null");
  return static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

// The Proto list opened by Space, Return or a click, then closed with Escape, leaves the panel
// shown (`show` shows it with the keyboard in the page), and a click outside hides it afterwards.
void opening_the_proto_list_keeps_the_panel_shown(Desktop& d, const std::function<void()>& show) {
  struct Way {
    const char* name;
    std::function<void()> open;
  };
  auto focus_select = [&] { d.script("document.querySelector('select').focus(); return null;"); };
  const std::vector<Way> ways = {
      {"Space", [&] { focus_select(); run("xdotool key space"); }},
      {"Return", [&] { focus_select(); run("xdotool key Return"); }},
      {"a click", [&] {
         Json at = d.script("const r = document.querySelector('select').getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2];")["value"];
         std::optional<Geometry> g = d.panel();
         ASSERT_TRUE(at.is_array() && g);
         run("xdotool mousemove " + std::to_string(g->x + at[0].get<int>()) + " " +
             std::to_string(g->y + at[1].get<int>()) + " click 1");
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    show();
    ASSERT_EQ(windows_shown(d), 1);
    way.open();
    EXPECT_TRUE(eventually([&] { return windows_shown(d) == 2; }, 5s)) << "no list opened";
    std::this_thread::sleep_for(500ms);
    d.page_text();
    EXPECT_TRUE(d.panel()) << "the list's popup hid the panel";
    // The list takes Escape for itself and gives the page its keyboard back.
    run("xdotool key Escape");
    EXPECT_TRUE(eventually([&] { return windows_shown(d) == 1; }, 5s)) << "the list stays open";
    EXPECT_TRUE(d.panel()) << "closing the list hid the panel";
    EXPECT_TRUE(eventually([&] { return d.script("return document.hasFocus();")["value"] == true; }));
  }
  run("xdotool mousemove 200 600 click 1");
  EXPECT_TRUE(eventually([&] { return !d.panel(); }, 5s)) << "a click outside after the list left the panel";
}

class XfcePanelKeyboardTest : public XfceDesktopTest {
 protected:
  // Shows the panel with its page loaded and the keyboard in it.
  static void show(Desktop& d) {
    if (!d.panel()) {
      ASSERT_TRUE(show_by_click(d));
    }
    ASSERT_TRUE(eventually([&] { return d.page_text().find("Start") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return d.script("return document.hasFocus();")["value"] == true; }))
        << "the page does not have the keyboard";
  }
  // The page's focused control, named as a person hears it; "" when the focus is on none.
  static std::string focused(Desktop& d) {
    Json name = d.script(
        "const e = document.activeElement; if (!document.hasFocus() || !e || e === document.body) return '';"
        " return e.getAttribute('aria-label') || e.title || e.labels?.[0]?.innerText || e.innerText ||"
        " e.placeholder || e.tagName;")["value"];
    return name.is_string() ? name.get<std::string>() : "";
  }
};

TEST_F(XfcePanelKeyboardTest, ShownThePageHasTheKeyboardAndTabGoesRoundInsideIt) {
  Desktop& d = *desktop;
  show(d);
  Json stops = d.script(
      "return [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')]"
      ".filter(e => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0).length;")["value"];
  ASSERT_TRUE(stops.is_number() && stops.get<int>() > 2) << stops.dump();
  int rounds = stops.get<int>() + 2;  // past the end and round again
  for (const char* key : {"Tab", "shift+Tab"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> visited;
    for (int i = 0; i < rounds; ++i) {
      run(std::string("xdotool key ") + key);
      std::string now;
      EXPECT_TRUE(eventually([&] { return !(now = focused(d)).empty() && (visited.empty() || now != visited.back()); },
                             3s))
          << "after " << i + 1 << " presses the focus is on no control of the page, after " << where(d.panel());
      visited.push_back(now);
    }
    // Round the page and back to where it began.
    EXPECT_EQ(visited[0], visited[stops.get<int>()]) << "visited: " << Json(visited).dump();
  }
  EXPECT_TRUE(d.panel());
}

TEST_F(XfcePanelKeyboardTest, EscapeCancelsAnEditFirstAndOnlyThenHidesThePanel) {
  Desktop& d = *desktop;
  show(d);
  // A preset typed in and saved, then opened for editing.
  d.script("document.querySelector('input[placeholder=\"3000\"], input[inputmode=\"numeric\"], input[type=\"number\"]')"
           ".focus(); return null;");
  run("xdotool type --delay 50 4321");
  ASSERT_TRUE(eventually([&] { return d.page_text().find("4321") != std::string::npos ||
                                      d.script("return document.activeElement.value;")["value"] == "4321"; }))
      << "typing did not reach the port field";
  d.script("document.querySelector('[title=\"Save preset\"]').click(); return null;");
  ASSERT_TRUE(eventually([&] { return d.script("return !!document.querySelector('[aria-label^=\"Edit preset\"]');")["value"] == true; }));
  d.script("document.querySelector('[aria-label^=\"Edit preset\"]').click(); return null;");
  auto editing = [&] { return d.script("return !!document.querySelector('[title=\"Cancel edit\"]');")["value"] == true; };
  ASSERT_TRUE(eventually(editing));

  d.script("document.querySelector('[title=\"Update preset\"]').focus(); return null;");
  run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return !editing(); })) << "Escape left the edit open";
  d.page_text();  // a round trip through the application's main loop
  EXPECT_TRUE(d.panel()) << "the Escape that cancelled the edit hid the panel";

  run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return !d.panel(); }, 5s)) << "an Escape the page does not use leaves the panel";
}

TEST_F(XfcePanelKeyboardTest, OpeningTheProtoListKeepsThePanelShown) {
  Desktop& d = *desktop;
  opening_the_proto_list_keeps_the_panel_shown(d, [&] { show(d); });
}

TEST_F(XfcePanelKeyboardTest, ARightClickOnTheIconWhileThePanelShowsOpensTheMenu) {
  Desktop& d = *desktop;
  // The host's menu is a window of the desktop panel's, or of the wrapper its tray plugin runs in.
  auto host_windows = [] {
    std::string ids = run("xdotool search --onlyvisible --class '^(xfce4-panel|wrapper-2.0)$' 2>/dev/null");
    return std::count(ids.begin(), ids.end(), '\n');
  };
  auto without_menu = host_windows();
  show(d);
  click_icon(3);
  EXPECT_TRUE(eventually([&] { return host_windows() > without_menu; }, 5s)) << "no menu opened";
  EXPECT_TRUE(eventually([&] { return !d.panel(); }, 5s)) << "the panel stays over the menu";
  if (host_windows() > without_menu) {
    std::optional<Geometry> bar = Xfce::bar();
    EXPECT_TRUE(eventually([&] {
      return d.screenshot("tray-menu-after-right-click-on-shown-panel-xfce",
                          Geometry{kScreenWidth / 2, bar->y - 300, kScreenWidth / 2, 300 + bar->height}) > 10;
    }));
  }
  run("xdotool key Escape");
  EXPECT_TRUE(eventually([&] { return host_windows() == without_menu; }, 5s)) << "the menu stays open";
}

}  // namespace

// The same list with no window manager at all, against the stand-in tray host.
namespace {

class BarePanelKeyboardTest : public DesktopTest {};

TEST_F(BarePanelKeyboardTest, OpeningTheProtoListKeepsThePanelShown) {
  Desktop& d = *desktop;
  opening_the_proto_list_keeps_the_panel_shown(d, [&] {
    ASSERT_TRUE(eventually([&] { return !d.item().empty(); })) << "no tray item";
    if (!d.panel()) d.activate(kClickX, kClickY);
    ASSERT_TRUE(eventually([&] { return d.panel() && d.page_text().find("Start") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return d.script("return document.hasFocus();")["value"] == true; }))
        << "the page does not have the keyboard";
  });
}

}  // namespace
