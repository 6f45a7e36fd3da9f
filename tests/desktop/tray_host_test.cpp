// The tray icon as a tray host sees it, against the stand-in host on a private session bus: its
// registration with a watcher that starts late, refuses or restarts, and the icon drawn on light
// and dark panels (pictures in the screenshots directory).
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stand_ins.hpp"
#include "tavlin_test/screen.hpp"
#include "tavlin_shell/log.hpp"
#include "tray.hpp"

namespace {

namespace fs = std::filesystem;
namespace ui = tavlin_shell::ui;
namespace tlog = tavlin_shell::log;
using namespace std::chrono_literals;
using tavlin_test::DrawnBy;
using tavlin_test::Rgb;
using tavlin_test::StandInTrayHost;

// Runs the main loop, where the tray answers the bus, until `ready` holds or the time is up.
bool pump(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The warnings and errors the tray writes while it lives.
class Warnings {
 public:
  Warnings() {
    tlog::set_max_level(tlog::Level::Debug);
    sink_ = tlog::add_sink([this](std::string_view line) {
      if (line.find("[WARN]") == std::string_view::npos && line.find("[ERROR]") == std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~Warnings() { tlog::remove_sink(sink_); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  int sink_ = 0;
};

fs::path icons_dir() {
  const char* bin = std::getenv("TAVLIN_BIN_DIR");
  return fs::path(bin != nullptr ? bin : "build/bin") / "icons";
}

// The tray facility with one icon as the application makes it: the template image, one item.
struct Tray {
  std::unique_ptr<ui::Tray> facility = tavlin_shell::gtk::make_status_notifier_tray();
  std::shared_ptr<ui::TrayIcon> icon;
  std::string bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";

  explicit Tray(bool as_template = true) {
    auto image = facility->load_image(icons_dir() / "tray-icon.png");
    EXPECT_TRUE(image) << image.error();
    ui::TrayIconSpec spec;
    spec.id = "tray";
    if (image) spec.icon = *image;
    spec.icon_as_template = as_template;
    spec.tooltip = "Tavlin";
    spec.menu.entries.push_back(ui::MenuEntry{ui::MenuEntry::Kind::Item, "quit", "Quit Tavlin", true, false, {}});
    spec.menu_on_left_click = false;
    auto made = facility->create_icon(std::move(spec));
    EXPECT_TRUE(made) << made.error();
    if (made) icon = *made;
  }
};

constexpr const char* kNoHost = "no tray host";
constexpr const char* kRefused = "the tray host refused the tray icon";

TEST(TrayHostRegistration, RegistersWithEveryWatcherItMeets) {
  struct Row {
    const char* history;
    int refusals;          // by the watcher when it first starts
    bool restart;          // the watcher then quits and starts again
    int refusals_after;    // by the restarted watcher
    std::size_t accepted;  // registrations the watcher accepted in the end
    int refused;           // registrations it refused: a few tries, not endless ones
    bool warned;           // the final refusal logged as a warning
  };
  const Row rows[] = {
      {"starts after the application", 0, false, 0, 1, 0, false},
      {"refuses the first registrations (name owned before its object)", 2, false, 0, 1, 2, false},
      {"restarts, refusing once after the restart", 0, true, 1, 2, 1, false},
      {"refuses every registration", 1000, false, 0, 0, 5, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.history);
    Warnings warnings;
    StandInTrayHost host;
    Tray tray;
    // No watcher yet: the icon has its bus name and has noticed the missing host.
    ASSERT_TRUE(pump([&] { return warnings.count(kNoHost) == 1; }));

    host.start(row.refusals);
    if (row.restart) {
      ASSERT_TRUE(pump([&] { return host.items().size() == 1; }));
      host.stop();
      ASSERT_TRUE(pump([&] { return warnings.count(kNoHost) == 2; }));
      host.start(row.refusals_after);
    }
    if (row.warned) {
      ASSERT_TRUE(pump([&] { return warnings.count(kRefused) == 1; }));
    } else {
      ASSERT_TRUE(pump([&] { return host.items().size() == row.accepted; }));
    }
    EXPECT_EQ(host.items(), std::vector<std::string>(row.accepted, tray.bus_name));
    // Nothing late: no further registration, no second warning. A retry would come from the
    // tray's own timer (first pause 100 ms) and nothing marks that none is set, so the loop runs
    // for a few of those pauses.
    pump([] { return false; }, 300ms);
    EXPECT_EQ(host.items().size(), row.accepted);
    EXPECT_EQ(host.refused(), row.refused);
    EXPECT_EQ(warnings.count(kRefused), row.warned ? 1u : 0u) << testing::PrintToString(warnings.all());
  }
}

// How the icon stands out from the panel's colour.
tavlin_test::Ink ink_on(const tavlin_test::Picture& picture, Rgb panel) {
  const std::uint8_t background[] = {panel.r, panel.g, panel.b};
  return tavlin_test::ink(picture.rgb, background);
}

TEST(TrayHostLook, TheIconReadsOnLightAndDarkPanels) {
  StandInTrayHost host;
  host.start();
  Tray tray;
  std::optional<tavlin_test::TrayItemLook> look;
  ASSERT_TRUE(pump([&] { return (look = host.look(tray.bus_name)).has_value(); }));
  EXPECT_EQ(look->icon_name, "tray-icon-symbolic");
  EXPECT_EQ(fs::path(look->icon_theme_path), fs::absolute(icons_dir()));

  struct Panel {
    const char* name;
    Rgb background;
    Rgb text;
  };
  const Panel panels[] = {
      {"light", {0xF6, 0xF5, 0xF4}, {0x2E, 0x34, 0x36}},
      {"dark", {0x2B, 0x2B, 0x2B}, {0xEE, 0xEE, 0xEC}},
      {"black", {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}},
  };
  const char* artifacts = std::getenv("TAVLIN_SCREENSHOTS");
  constexpr int kIconSize = 22;
  for (const Panel& panel : panels) {
    std::vector<tavlin_test::Picture> shown;
    for (auto [how, what] : {std::pair{DrawnBy::Name, "symbolic icon by name"},
                             std::pair{DrawnBy::ColorScheme, "icon file with the panel's colour scheme"},
                             std::pair{DrawnBy::File, "icon file as it is"}, std::pair{DrawnBy::Pixmap, "pixmap"}}) {
      SCOPED_TRACE(std::string(panel.name) + " panel, " + what);
      auto picture = tavlin_test::draw_on_panel(*look, how, panel.background, panel.text, kIconSize);
      if (!picture) {
        ADD_FAILURE() << "the host finds no icon";
        continue;
      }
      tavlin_test::Ink ink = ink_on(*picture, panel.background);
      EXPECT_GE(ink.pixels, kIconSize * kIconSize / 8u);
      EXPECT_GE(ink.contrast, tavlin_test::kLeastContrast);
      shown.push_back(std::move(*picture));
    }
    if (artifacts != nullptr) {
      fs::create_directories(artifacts);
      std::string file = std::string(artifacts) + "/tray-icon-on-" + panel.name + "-panel.png";
      EXPECT_TRUE(tavlin_test::save_png(shown, 4, file)) << file;
    }
  }
}

TEST(TrayHostLook, AnImageThatIsNoTemplateIsShownAsItIs) {
  StandInTrayHost host;
  host.start();
  Tray tray(false);
  std::optional<tavlin_test::TrayItemLook> look;
  ASSERT_TRUE(pump([&] { return (look = host.look(tray.bus_name)).has_value(); }));
  EXPECT_EQ(look->icon_name, "");
  ASSERT_EQ(look->pixmap_width, 44);
  // The template's own black, untouched.
  for (std::size_t i = 0; i < look->pixmap_argb.size(); i += 4) {
    ASSERT_EQ(look->pixmap_argb[i + 1] | look->pixmap_argb[i + 2] | look->pixmap_argb[i + 3], 0) << i;
  }
}

}  // namespace
