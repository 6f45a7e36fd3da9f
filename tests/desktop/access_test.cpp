// The desktop executable (with its test probe) as people who do not use it by sight or with the
// default text size meet it: on a virtual X server with a private session bus, its accessibility
// bus with a listener that hears what a screen reader (Orca) speaks unasked, and the stand-in
// tray host that shows the panel.
#include <fcntl.h>
#include <gio/gio.h>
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
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe_answers.hpp"
#include "stand_ins.hpp"
#include "tavlin_test/desktop.hpp"
#include "tavlin_test/processes.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_test::eventually;
using tavlin_test::read_file;
using tavlin_test::run;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

pid_t spawn(const fs::path& log, const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void end(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  bool gone = eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s);
  if (!gone) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

// The session the cases share: home directories, the stand-in tray host and the screen reader.
struct Session {
  fs::path root;
  fs::path bin;
  fs::path artifacts;
  fs::path sources;
  std::unique_ptr<tavlin_test::StandIns> stand_ins;
  GDBusConnection* bus = nullptr;
  pid_t listener = -1;

  void start() {
    root = tavlin_test::session_dirs("access");
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The accessibility bridge stays on: it is what this suite looks at.
    unsetenv("NO_AT_BRIDGE");
    unsetenv("GTK_A11Y");
    unsetenv("WAYLAND_DISPLAY");
    stand_ins = std::make_unique<tavlin_test::StandIns>();
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }

  // A listener on the accessibility bus that hears what a screen reader speaks unasked: the
  // notifications shown and the announcements made.
  bool start_listening() {
    listener = spawn(root / "heard.txt", {"/usr/bin/python3", (sources / "atspi_witness.py").string(), "listen"});
    return eventually([&] { return read_file(root / "heard.txt").find("listening\n") != std::string::npos; });
  }

  // What was heard so far, each text alone ("Stopped").
  std::vector<std::string> heard() const {
    std::vector<std::string> said;
    std::istringstream lines(read_file(root / "heard.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("notification ")) said.push_back(line.substr(13));
      if (line.starts_with("announcement ")) said.push_back(line.substr(13));
    }
    return said;
  }

  void stop() {
    end(listener);
    if (bus != nullptr) g_object_unref(bus);
    bus = nullptr;
    stand_ins.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Session* session = nullptr;

// One run of the application, at a font resolution of `dpi_scale` times the default.
struct Running {
  Session& s;
  fs::path probe;
  pid_t pid = -1;
  std::ofstream requests;
  int next_request = 1;

  Running(Session& session, double dpi_scale, const std::string& name) : s(session) {
    probe = s.root / ("probe-" + name);
    fs::create_directories(probe);
    mkfifo((probe / "in").c_str(), 0600);
    setenv("TAVLIN_PROBE_DIR", probe.c_str(), 1);
    setenv("GDK_DPI_SCALE", std::to_string(dpi_scale).c_str(), 1);
    std::size_t before = s.stand_ins->items().size();
    pid = spawn(probe / "stdout.log", {(s.bin / "tavlin_desktop_probe").string()});
    requests.open(probe / "in");  // waits for the probe to open its end
    s.stand_ins->wait([&](auto& items, auto&) { return items.size() > before; }, 20s);
  }
  ~Running() {
    requests.close();
    end(pid);
  }

  Json script(const std::string& body) {
    int id = next_request++;
    requests << Json{{"id", id}, {"body", body}}.dump() << std::endl;
    Json answer;
    bool answered = eventually([&] {
      std::optional<Json> found = probe_answer(probe / "out", id);
      if (found) answer = std::move(*found);
      return found.has_value();
    }, 30s);
    EXPECT_TRUE(answered && answer.value("ok", false)) << answer.dump() << " for " << body;
    return answer.value("value", Json());
  }
  // The tunnel client the application runs.
  std::optional<pid_t> client() const {
    return tavlin_test::child_running(pid, s.bin / "tavlin");
  }
  std::string status() {
    Json text = script("const e = document.querySelector('[data-testid=status]'); return e ? e.innerText : '';");
    return text.is_string() ? text.get<std::string>() : "";
  }

  // Shows the panel as a click on the tray icon does.
  void show_panel() {
    std::vector<std::string> items = s.stand_ins->items();
    ASSERT_FALSE(items.empty()) << read_file(probe / "stdout.log");
    GVariant* reply = g_dbus_connection_call_sync(s.bus, items.back().c_str(), "/StatusNotifierItem",
                                                  "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1000, 12),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    ASSERT_TRUE(eventually([&] { return panel().has_value(); }));
  }
  std::optional<Geometry> panel() const {
    std::string id = run("xdotool search --onlyvisible --pid " + std::to_string(pid) + " --name '^Tavlin$' 2>/dev/null | head -n1");
    if (id.empty()) return std::nullopt;
    std::string shell = run("xdotool getwindowgeometry --shell " + id);
    auto field = [&](const char* name) {
      std::smatch m;
      std::regex re(std::string(name) + "=(-?[0-9]+)");
      return std::regex_search(shell, m, re) ? std::stoi(m[1]) : -1;
    };
    return Geometry{field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
  }
  // The panel's height once it has stopped changing.
  int settled_height() {
    int last = -1;
    int same = 0;
    eventually([&] {
      std::this_thread::sleep_for(200ms);
      std::optional<Geometry> g = panel();
      int height = g ? g->height : -1;
      same = height == last ? same + 1 : 0;
      last = height;
      return same >= 3;
    }, 15s);
    return last;
  }
  void screenshot(const std::string& name) {
    std::optional<Geometry> g = panel();
    if (!g) return;
    fs::create_directories(s.artifacts);
    fs::path whole = s.root / (name + "-root.png");
    run("import -window root " + whole.string());
    run("convert " + whole.string() + " -crop " + std::to_string(g->width) + "x" + std::to_string(g->height) + "+" +
        std::to_string(g->x) + "+" + std::to_string(g->y) + " +repage " + (s.artifacts / (name + ".png")).string());
  }
};

class AccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new Session;  // NOLINT: lives for the suite; released in TearDownTestSuite
    const char* bin = std::getenv("TAVLIN_BIN_DIR");
    const char* artifacts = std::getenv("TAVLIN_SCREENSHOTS");
    const char* sources = std::getenv("TAVLIN_TEST_SOURCES");
    session->bin = bin != nullptr ? bin : ".";
    session->artifacts = artifacts != nullptr ? artifacts : "screenshots";
    session->sources = sources != nullptr ? sources : ".";
    session->start();
  }
  static void TearDownTestSuite() {
    session->stop();
    delete session;  // NOLINT
    session = nullptr;
  }
};

// How often each text was spoken among `said`.
int times(const std::vector<std::string>& said, const std::string& part) {
  return static_cast<int>(std::count_if(said.begin(), said.end(),
                                        [&](const std::string& text) { return text.find(part) != std::string::npos; }));
}

std::string joined(const std::vector<std::string>& said) {
  std::string text;
  for (const std::string& one : said) text += "[" + one + "] ";
  return text;
}

TEST_F(AccessTest, AScreenReaderHearsEachStatusOnceAndFindsTheFieldsByName) {
  Session& s = *session;
  ASSERT_TRUE(s.start_listening()) << read_file(s.root / "heard.txt");
  Running app(s, 1.0, "reader");
  app.show_panel();
  ASSERT_TRUE(eventually([&] { return app.script("return !!document.querySelector('input[type=number]');") == true; }));

  // The fields as a screen reader lists them.
  // The page's tree reaches the accessibility bus a while after the page has drawn it.
  std::string fields;
  EXPECT_TRUE(eventually([&] {
    fields = run("/usr/bin/python3 " + (s.sources / "atspi_witness.py").string() + " fields");
    return fields.find(R"(["entry", "Port"])") != std::string::npos &&
           fields.find(R"(["combo box", "Protocol"])") != std::string::npos;
  }, 20s)) << fields;

  auto set_port = [&](const std::string& port) {
    app.script("const i = document.querySelector('input[type=number]');"
               " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " +
               Json(port).dump() + "); i.dispatchEvent(new Event('input', {bubbles: true})); return null;");
  };
  auto press = [&](const std::string& name) {
    app.script("const b = [...document.querySelectorAll('button')].find(e => e.innerText.trim() === " +
               Json(name).dump() + " || e.getAttribute('aria-label') === " + Json(name).dump() +
               "); b.click(); return null;");
  };
  // Every case waits past a poll of the tunnel state (every 4 s), which must say nothing.
  auto quiet_poll = [] { std::this_thread::sleep_for(4500ms); };

  set_port("3000");
  press("Start");
  ASSERT_TRUE(eventually([&] { return times(s.heard(), "Live · 127.0.0.1:3000") > 0; }, 20s))
      << app.status() << " / said: " << joined(s.heard());
  quiet_poll();
  EXPECT_EQ(times(s.heard(), "Live · 127.0.0.1:3000"), 1) << joined(s.heard());

  press("Stop tunnel");
  EXPECT_TRUE(eventually([&] { return times(s.heard(), "Stopped") > 0; }, 15s))
      << app.status() << " / said: " << joined(s.heard());
  quiet_poll();
  EXPECT_EQ(times(s.heard(), "Stopped"), 1) << joined(s.heard());

  // A port out of range is an error, read out once.
  set_port("70000");
  press("Start");
  EXPECT_TRUE(eventually([&] { return times(s.heard(), "65535") > 0; }, 15s))
      << app.status() << " / said: " << joined(s.heard());
  quiet_poll();
  EXPECT_EQ(times(s.heard(), "65535"), 1) << joined(s.heard());

  // A client that is killed: what the status line then says is read out once.
  set_port("3000");
  press("Start");
  ASSERT_TRUE(eventually([&] { return times(s.heard(), "Live · 127.0.0.1:3000") == 2; }, 20s))
      << joined(s.heard());
  std::size_t before = s.heard().size();
  std::optional<pid_t> client = app.client();
  ASSERT_TRUE(client) << "no client among the application's children";
  kill(*client, SIGKILL);
  ASSERT_TRUE(eventually([&] { return s.heard().size() > before; }, 15s)) << app.status();
  quiet_poll();
  std::vector<std::string> said = s.heard();
  ASSERT_EQ(said.size(), before + 1) << joined(said);
  EXPECT_EQ(said.back(), app.status()) << joined(said);
  app.screenshot("access-screen-reader");
}

// [font resolution scale, name]: the default first, as the others are compared with it.
struct TextSize {
  double scale;
  const char* name;
};

TEST_F(AccessTest, LargeTextGrowsThePanelAndKeepsItsControlsInReach) {
  Session& s = *session;
  int default_height = 0;
  for (TextSize size : {TextSize{1.0, "1"}, TextSize{1.5, "1.5"}, TextSize{2.0, "2"}}) {
    SCOPED_TRACE(std::string("text size x") + size.name);
    Running app(s, size.scale, std::string("text-") + size.name);
    app.show_panel();
    ASSERT_TRUE(eventually([&] { return app.script("return !!document.querySelector('input[type=number]');") == true; }));
    int height = app.settled_height();
    std::optional<Geometry> g = app.panel();
    ASSERT_TRUE(g);
    if (size.scale == 1.0) {
      default_height = height;
    } else {
      EXPECT_GT(height, default_height) << "the panel grows with its text";
    }
    EXPECT_LE(g->y + g->height, 800) << "the panel stays on the screen";

    // Start and the status line are whole in the window, inside the main area's view.
    Json inside = app.script(
        "const main = document.querySelector('main').getBoundingClientRect();"
        " const whole = (e) => { const r = e.getBoundingClientRect(); return r.top >= main.top - 0.5 &&"
        " r.bottom <= Math.min(main.bottom, innerHeight) + 0.5 && r.left >= 0 && r.right <= innerWidth + 0.5; };"
        " const start = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Start');"
        " return {start: !!start && whole(start), status: whole(document.querySelector('[data-testid=status]'))};");
    EXPECT_EQ(inside["start"], true) << inside.dump();
    EXPECT_EQ(inside["status"], true) << inside.dump();

    // The port field shows five digits whole, next to the room its arrows take.
    Json port = app.script(
        "const i = document.querySelector('input[type=number]'); const c = getComputedStyle(i);"
        " const g = document.createElement('canvas').getContext('2d'); g.font = c.font;"
        " const room = i.clientWidth - parseFloat(c.paddingLeft) - parseFloat(c.paddingRight);"
        " return {room, needed: g.measureText('65535').width + 16};");
    EXPECT_GE(port["room"].get<double>(), port["needed"].get<double>()) << port.dump();
    app.screenshot(std::string("access-text-") + size.name);

    // Tab goes through the main area with the header in place, and only the main area scrolls.
    // The page's CSS pixels are larger than the screen's by the text scale.
    Json click = app.script(
        "const r = document.querySelector('input[type=number]').getBoundingClientRect(); const z = outerWidth / innerWidth;"
        " return {x: (r.x + r.width / 2) * z, y: (r.y + r.height / 2) * z};");
    run("xdotool mousemove " + std::to_string(g->x + click["x"].get<int>()) + " " +
        std::to_string(g->y + click["y"].get<int>()) + " click 1");
    ASSERT_TRUE(eventually([&] { return app.script("return document.activeElement.type === 'number';") == true; }));
    Json header = app.script("return document.querySelector('header').getBoundingClientRect().top;");
    for (int tab = 0; tab < 12; ++tab) {
      run("xdotool key Tab");
      std::this_thread::sleep_for(100ms);
      Json now = app.script(
          "const main = document.querySelector('main'); const m = main.getBoundingClientRect();"
          " const a = document.activeElement; const r = a.getBoundingClientRect();"
          " return {header: document.querySelector('header').getBoundingClientRect().top,"
          " page: document.scrollingElement.scrollTop, seen: !main.contains(a) ||"
          " (r.top >= m.top - 1 && r.bottom <= m.bottom + 1)};");
      EXPECT_EQ(now["header"], header) << "after " << tab + 1 << " Tab: " << now.dump();
      EXPECT_EQ(now["page"], 0) << now.dump();
      EXPECT_EQ(now["seen"], true) << "after " << tab + 1 << " Tab: " << now.dump();
    }

    // Where the main area holds more than it shows, the wheel scrolls it.
    Json main = app.script(
        "const m = document.querySelector('main'); m.scrollTop = 0; const r = m.getBoundingClientRect();"
        " const z = outerWidth / innerWidth;"
        " return {x: (r.x + r.width / 2) * z, y: (r.y + r.height / 2) * z, more: m.scrollHeight > m.clientHeight + 1};");
    if (main["more"] == true) {
      run("xdotool mousemove " + std::to_string(g->x + main["x"].get<int>()) + " " +
          std::to_string(g->y + main["y"].get<int>()) + " click 5 click 5 click 5");
      EXPECT_TRUE(eventually([&] { return app.script("return document.querySelector('main').scrollTop > 0;") == true; },
                             5s));
      EXPECT_EQ(app.script("return document.querySelector('header').getBoundingClientRect().top;"), header);
    }
  }
}

}  // namespace
