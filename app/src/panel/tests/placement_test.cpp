// Where the panel lands under the tray icon, across monitor layouts.
#include <limits>

#include <gtest/gtest.h>

#include "panel/panel.hpp"
#include "panel/tests/ui_test_app.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;
namespace ui = tavlin_shell::ui;
using ui::headless::WindowState;

namespace {

ui::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  ui::PhysicalRect frame{{x, y}, {w, h}};
  return {"m", frame, frame, scale};
}

ui::Rect physical(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return {ui::PhysicalPosition{x, y}, ui::PhysicalSize{w, h}};
}

struct Case {
  const char* name;
  std::vector<ui::Monitor> monitors;
  std::optional<std::size_t> primary;
  bool primary_fails;
  ui::Rect icon;
  std::optional<ui::LogicalPosition> expected;  // nothing: the panel does not move
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The window reports an outer width of 800 at scale factor 2 (w = 400) unless a case says else.
const std::vector<Case> kCases = {
    {"worked example", {monitor(0, 0, 3600, 1800, 2)}, 0, false, physical(2000, 0, 44, 48), {{811, 882}}},
    {"icon near the right edge: left is not clamped", {monitor(0, 0, 1920, 1080, 1)}, 0, false,
     physical(1900, 0, 20, 24), {{1710, 1080 - 18}}},
    {"icon above the monitor's top: top edge clamped to the monitor", {monitor(0, 0, 1920, 1080, 1)}, 0, false,
     physical(100, 0, 20, 4), {{-90, 1080}}},
    {"centre on the right edge belongs to the next monitor",
     {monitor(0, 0, 1000, 800, 1), monitor(1000, 0, 1000, 800, 2)}, 0, false, physical(990, 0, 20, 20),
     {{1000 / 2.0 + (990 - 1000) / 2.0 + 5 - 200, 800 - 4}}},
    {"overlapping monitors: the first in the list wins",
     {monitor(0, 0, 2000, 1000, 1), monitor(0, 0, 2000, 1000, 2)}, 1, false, physical(100, 0, 20, 20),
     {{100 + 10 - 200, 500 - 14}}},
    {"centre outside every monitor: the primary's position and scale",
     {monitor(0, 0, 1000, 800, 1), monitor(1000, 0, 1000, 800, 2)}, 1, false, physical(5000, 0, 20, 20),
     {{1000 / 2.0 + 4000 / 2.0 + 5 - 200, 400 - 4}}},
    {"centre on the bottom edge and no primary: nothing moves", {monitor(0, 0, 1000, 800, 1)}, std::nullopt,
     false, physical(100, 790, 20, 20), std::nullopt},
    {"containing monitor but the primary cannot be read: y = -top", {monitor(0, 0, 1000, 800, 1)}, 0, true,
     physical(100, 0, 20, 30), {{-90, -24}}},
    {"a NaN height: no monitor contains the centre, and the top is the primary's top", {monitor(0, 100, 1000, 800, 1)},
     0, false, ui::Rect{ui::LogicalPosition{100, 150}, ui::LogicalSize{20, kNaN}}, {{-90, 800 - 100}}},
};

}  // namespace

TEST(PanelPlacement, FollowsTheIconAcrossMonitorLayouts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UiApp ui;
    ui.screen->set_monitors(c.monitors, c.primary);
    if (c.primary_fails) ui.screen->set_primary_monitor_error("no primary");
    ui.screen->update_window("main", [](WindowState& s) {
      s.outer_size = ui::PhysicalSize{800, 1000};
      s.scale_factor = 2;
    });
    ui.on_main([&] {
      ASSERT_TRUE(panel::init(ui.app()));
      panel::position_panel_at_tray_icon(ui.app(), c.icon.position, c.icon.size);
    });
    EXPECT_EQ(ui.screen->window("main")->frame_top_left, c.expected);
  }
}

TEST(PanelPlacement, UnreadableWidthFallsBackToTheConfiguredWidth) {
  for (bool size_fails : {true, false}) {
    UiApp ui;
    ui.screen->update_window("main", [&](WindowState& s) {
      s.outer_size = ui::PhysicalSize{1000, 1000};
      if (size_fails) {
        s.outer_size_error = "no size";
      } else {
        s.scale_factor_error = "no scale";
      }
    });
    ui.on_main([&] {
      ASSERT_TRUE(panel::init(ui.app()));
      panel::position_panel_at_tray_icon(ui.app(), ui::PhysicalPosition{1000, 0}, ui::PhysicalSize{20, 20});
    });
    EXPECT_EQ(ui.screen->window("main")->frame_top_left, (ui::LogicalPosition{1010 - 200, 1080 - 14}));
  }
}

TEST(PanelPlacement, ProblemsEndThePlacementWithTheirLogLines) {
  UiApp ui;
  ui.on_main([&] { ASSERT_TRUE(panel::init(ui.app())); });
  ui.log.clear();
  ui.screen->set_monitors_error("display gone");
  ui.on_main([&] {
    panel::position_panel_at_tray_icon(ui.app(), ui::PhysicalPosition{0, 0}, ui::PhysicalSize{20, 20});
    panel::position_panel_from_tray(ui.app());  // no tray icon exists
  });
  ui.screen->remove_window("main");
  ui.on_main([&] {
    panel::position_panel_at_tray_icon(ui.app(), ui::PhysicalPosition{0, 0}, ui::PhysicalSize{20, 20});
  });
  EXPECT_EQ(ui.log.lines(),
            (std::vector<std::string>{
                "[tavlin_desktop_lib::panel][WARN] position_panel_at_tray_icon: failed to enumerate monitors: "
                "display gone",
                "[tavlin_desktop_lib::panel][DEBUG] position_panel_from_tray: tray icon not found",
                "[tavlin_desktop_lib::panel][WARN] position_panel_at_tray_icon: main webview window not found",
            }));
}

TEST(PanelPlacement, FromAnotherThreadTheMoveHappensOnTheMainThreadBeforeReturning) {
  UiApp ui;
  std::shared_ptr<ui::appkit::NativeWindow> object;
  ui.on_main([&] {
    ASSERT_TRUE(panel::init(ui.app()));
    object = (*panel::find_panel(ui.app()))->as_panel();
  });
  auto window = panel::main_window(ui.app());
  panel::set_panel_top_left_immediately(ui.app(), *window, object, 12, 34);
  EXPECT_EQ(ui.screen->window("main")->frame_top_left, (ui::LogicalPosition{12, 34}));

  ui.screen->update_window("main", [](WindowState& s) { s.drop_main_tasks = true; });
  panel::set_panel_top_left_immediately(ui.app(), *window, object, 56, 78);
  ui.screen->update_window("main", [](WindowState& s) {
    s.drop_main_tasks = false;
    s.run_on_main_error = "loop gone";
  });
  panel::set_panel_top_left_immediately(ui.app(), *window, object, 56, 78);
  EXPECT_EQ(ui.screen->window("main")->frame_top_left, (ui::LogicalPosition{12, 34}));
  EXPECT_EQ(ui.log.lines(),
            (std::vector<std::string>{
                "[tavlin_desktop_lib::panel][WARN] Failed waiting for panel position on main thread",
                "[tavlin_desktop_lib::panel][WARN] Failed to position panel on main thread: loop gone",
            }));
}
