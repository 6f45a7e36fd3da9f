// Where the panel lands under the tray icon, across monitor layouts.
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "panel/panel.hpp"
#include "panel/tests/ui_test_app.hpp"

using namespace tavlin_desktop_lib;
using namespace tavlin_desktop_lib::testing;
namespace ui = tavlin_shell::ui;
using ui::headless::WindowState;

namespace {

// Builds a monitor named "m" whose visible frame equals its whole frame, so no bar takes any of
// it; all values are physical pixels.
ui::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
  ui::PhysicalRect frame{{x, y}, {w, h}};
  return {"m", frame, frame, scale};
}

// A monitor whose bar of `bar` pixels takes its left (negative) or right (positive) side.
ui::Monitor with_side_bar(std::uint32_t w, std::uint32_t h, double scale, int bar) {
  ui::PhysicalRect frame{{0, 0}, {w, h}};
  // With bar = -32 on a 1280-wide monitor, the visible frame starts at x 32 and is 1248 wide; with
  // bar = 32 it starts at x 0 and is also 1248 wide.
  auto width = w - static_cast<std::uint32_t>(std::abs(bar));
  ui::PhysicalRect visible{{bar < 0 ? -bar : 0, 0}, {width, h}};
  return {"m", frame, visible, scale};
}

// The icon rectangle in physical pixels; the last entry of kCases builds its rectangle from
// logical values instead.
ui::Rect physical(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  return {ui::PhysicalPosition{x, y}, ui::PhysicalSize{w, h}};
}

// One placement case. An empty primary means the screen has no primary monitor, and primary_fails
// makes reading the primary report an error while the monitor list still reads.
struct Case {
  const char* name;
  std::vector<ui::Monitor> monitors;
  std::optional<std::size_t> primary;
  bool primary_fails;
  ui::Rect icon;
  std::optional<ui::LogicalPosition> expected;  // nothing: the panel does not move
};

// Serves as the icon's height in the last case, which makes the icon's centre NaN.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The window reports an outer size of 800 x 1000 at scale factor 2 (400 x 500 points).
const std::vector<Case> kCases = {
    {"worked example", {monitor(0, 0, 3600, 1800, 2)}, 0, false, physical(2000, 0, 44, 48), {{811, 882}}},
    {"icon near the right edge: shifted left just enough to stay on the monitor", {monitor(0, 0, 1920, 1080, 1)},
     0, false, physical(1900, 0, 20, 24), {{1520, 1080 - 18}}},
    {"icon at the left edge: shifted right onto the monitor", {monitor(0, 0, 1920, 1080, 1)}, 0, false,
     physical(0, 0, 20, 24), {{0, 1080 - 18}}},
    {"icon above the monitor's top: top edge clamped to the monitor", {monitor(0, 0, 1920, 1080, 1)}, 0, false,
     physical(500, 0, 20, 4), {{310, 1080}}},
    {"tray at the bottom: the panel above the icon, clear of it", {monitor(0, 0, 1280, 800, 1)}, 0, false,
     physical(628, 778, 24, 24), {{440, 800 - (778 - 4 - 500)}}},
    {"tray on the right edge, low: above the icon and on the monitor", {monitor(0, 0, 1280, 800, 1)}, 0, false,
     physical(1256, 600, 24, 24), {{880, 800 - 96}}},
    {"tray on the left edge, high: under the icon", {monitor(0, 0, 1280, 800, 1)}, 0, false,
     physical(0, 100, 24, 24), {{0, 800 - 118}}},
    {"room neither under nor above the icon: beside it, level with it", {monitor(0, 0, 1280, 600, 1)}, 0,
     false, physical(1256, 300, 24, 24), {{856, 600 - 62}}},
    {"left bar, tray half-way down: beside the bar, level with the icon", {with_side_bar(1280, 800, 1, -32)}, 0,
     false, physical(4, 388, 24, 24), {{32, 800 - 150}}},
    {"left bar, tray at its top: level with the icon as far as the screen allows",
     {with_side_bar(1280, 800, 1, -32)}, 0, false, physical(4, 4, 24, 24), {{32, 800 - 0}}},
    {"right bar, tray at its bottom", {with_side_bar(1280, 800, 1, 32)}, 0, false, physical(1252, 772, 24, 24),
     {{848, 800 - 300}}},
    {"right bar at scale 2, tray half-way down", {with_side_bar(2560, 1600, 2, 64)}, 0, false,
     physical(2504, 776, 48, 48), {{848, 800 - 150}}},
    {"centre on the right edge belongs to the next monitor",
     {monitor(0, 0, 1000, 1600, 1), monitor(1000, 0, 2000, 1600, 2)}, 0, false, physical(990, 0, 20, 20),
     {{500, 1600 - 4}}},
    {"overlapping monitors: the first in the list wins",
     {monitor(0, 0, 2000, 1000, 1), monitor(0, 0, 2000, 1000, 2)}, 1, false, physical(1000, 0, 20, 20),
     {{810, 500 - 14}}},
    {"centre outside every monitor: the primary's position and scale",
     {monitor(0, 0, 1000, 1600, 1), monitor(1000, 0, 1000, 1600, 2)}, 1, false, physical(5000, 0, 20, 20),
     {{600, 800 - 4}}},
    {"centre on the bottom edge and no primary: nothing moves", {monitor(0, 0, 1000, 800, 1)}, std::nullopt,
     false, physical(100, 790, 20, 20), std::nullopt},
    {"containing monitor but the primary cannot be read: y = -top", {monitor(0, 0, 1000, 800, 1)}, 0, true,
     physical(500, 0, 20, 30), {{310, -24}}},
    {"a NaN height: no monitor contains the centre, and the top is the primary's top", {monitor(0, 100, 1000, 800, 1)},
     0, false, ui::Rect{ui::LogicalPosition{500, 150}, ui::LogicalSize{20, kNaN}}, {{310, 800 - 100}}},
};

// Where the panel lands on the screen once the backend converts the point back, for the icon
// a tray host reports at its click point (a 24-pixel square around it, 48 at scale 2).
struct ScreenCase {
  const char* name;
  std::vector<ui::Monitor> monitors;
  // Always a valid index here, because this monitor's height also converts the point back to the
  // screen.
  std::size_t primary;
  ui::Rect icon;
  ui::LogicalPosition on_screen;
};

// Each on_screen point is measured top-down. For the tray at the bottom of the lower monitor,
// centre 1000 less 200 gives x 800, and the panel above the icon has top 1576 - 4 - 500 = 1072.
const std::vector<ScreenCase> kScreenCases = {
    {"primary first, icon on the second", {monitor(0, 0, 1280, 800, 1), monitor(1280, 0, 1280, 800, 1)}, 0,
     physical(1988, 0, 24, 24), {1800, 18}},
    {"primary second, icon on it", {monitor(0, 0, 1280, 800, 1), monitor(1280, 0, 1280, 800, 1)}, 1,
     physical(1988, 0, 24, 24), {1800, 18}},
    {"primary second, icon on the first", {monitor(0, 0, 1280, 800, 1), monitor(1280, 0, 1280, 800, 1)}, 1,
     physical(988, 0, 24, 24), {800, 18}},
    {"stacked, primary below, icon at its top", {monitor(0, 0, 1280, 800, 1), monitor(0, 800, 1280, 800, 1)}, 1,
     physical(988, 800, 24, 24), {800, 818}},
    {"stacked, tray at the bottom of the lower monitor", {monitor(0, 0, 1280, 800, 1), monitor(0, 800, 1280, 800, 1)},
     0, physical(988, 1576, 24, 24), {800, 1072}},
    {"negative origins, icon on the monitor left of and above the primary",
     {monitor(-1280, -800, 1280, 800, 1), monitor(0, 0, 1280, 800, 1)}, 1, physical(-292, -800, 24, 24),
     {-480, -782}},
    {"scale 2, icon near the right edge", {monitor(0, 0, 2560, 1600, 2)}, 0, physical(2500, 0, 48, 48), {880, 18}},
    {"scale 2, tray at the bottom of the second monitor",
     {monitor(0, 0, 2560, 1600, 2), monitor(2560, 0, 2560, 1600, 2)}, 0, physical(4000, 1552, 48, 48),
     {1812, 272}},
};

// Places the 400 x 500 panel for `icon` on the recording screen; answers the window as placed.
WindowState placed(const std::vector<ui::Monitor>& monitors, std::optional<std::size_t> primary,
                   bool primary_fails, const ui::Rect& icon) {
  // A fresh app on every call, so monitors, errors and window state never carry over from one case
  // to the next.
  UiApp ui;
  ui.screen->set_monitors(monitors, primary);
  if (primary_fails) ui.screen->set_primary_monitor_error("no primary");
  ui.screen->update_window("main", [](WindowState& s) {
    s.outer_size = ui::PhysicalSize{800, 1000};
    s.scale_factor = 2;
  });
  // init must succeed before placement, and both run on the main thread. An ASSERT_TRUE inside the
  // lambda only leaves the lambda, so placed still returns the window's state.
  ui.on_main([&] {
    ASSERT_TRUE(panel::init(ui.app()));
    panel::position_panel_at_tray_icon(ui.app(), icon.position, icon.size);
  });
  // Read after on_main has waited for the task, so the state already holds the placement.
  // frame_top_left stays empty when nothing moved the panel.
  return *ui.screen->window("main");
}

// The top-left point the panel was given, if any.
std::optional<ui::LogicalPosition> place(const std::vector<ui::Monitor>& monitors, std::optional<std::size_t> primary,
                                         bool primary_fails, const ui::Rect& icon) {
  return placed(monitors, primary, primary_fails, icon).frame_top_left;
}

}  // namespace

// Expected points are the primary's height in points minus the panel's top, because results are
// measured upward from the primary's bottom. In the worked example the icon's centre, 2022 px, is
// 1011 points at scale 2; less half the 400-point width that gives x 811. The icon's bottom, 48
// px, is 24 points, so the top is 6 points higher at 18, and y is 900 - 18 = 882.
TEST(PanelPlacement, FollowsTheIconAcrossMonitorLayouts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Above the icon, the top is the icon's top - 4 - 500 (778 - 4 - 500 = 274). Beside the icon,
    // x is the icon's left - 400 (1256 - 400 = 856), and the 500-point height is centred on the
    // icon (312 - 250 = 62). At scale 2, a pixel becomes the monitor origin over the scale plus
    // the offset over the scale, so 1000 px on the second monitor is 500 points.
    EXPECT_EQ(place(c.monitors, c.primary, c.primary_fails, c.icon), c.expected);
  }
}

TEST(PanelPlacement, LandsOnTheIconsMonitorOnceConvertedToTheScreen) {
  for (const ScreenCase& c : kScreenCases) {
    SCOPED_TRACE(c.name);
    // Every screen case has a primary that reads without error, so a point is always expected.
    std::optional<ui::LogicalPosition> point = place(c.monitors, c.primary, false, c.icon);
    // Stops at the first case that produced no point, since the point is dereferenced below.
    ASSERT_TRUE(point);
    const ui::Monitor& primary = c.monitors[c.primary];
    // Turns the bottom-up point back into a top-down screen point using the primary's height in
    // points. In the first case, the point (1800, 782) with a height of 800 gives (1800, 18).
    EXPECT_EQ(ui::screen_top_left(*point, primary.frame.size.height / primary.scale_factor), c.on_screen);
  }
}

TEST(PanelPlacement, UnreadableWidthFallsBackToTheConfiguredWidth) {
  // Either failure alone leaves no usable outer width: a missing size, or a size with no scale to
  // convert it. Both runs expect x = 1010 - 200, half of a 400-point width, and not half of the
  // 1000 pixels reported.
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
  // Cleared so that only the lines from the placement calls are compared.
  ui.log.clear();
  // The error stays set for the rest of the test, yet the last call logs only the missing window.
  // So the window is looked up before the monitors are read, and each problem ends its call with a
  // single line.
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
    // The native panel object is fetched on the main thread and then passed to calls made from the
    // test thread.
    object = (*panel::find_panel(ui.app()))->as_panel();
  });
  auto window = panel::main_window(ui.app());
  // Called from the test thread; the frame is read right after, so the move must be done before
  // the call returns.
  panel::set_panel_top_left_immediately(ui.app(), *window, object, 12, 34);
  EXPECT_EQ(ui.screen->window("main")->frame_top_left, (ui::LogicalPosition{12, 34}));

  // With main-thread tasks dropped, the move never runs; the call logs that it failed waiting and
  // returns without moving the panel.
  ui.screen->update_window("main", [](WindowState& s) { s.drop_main_tasks = true; });
  panel::set_panel_top_left_immediately(ui.app(), *window, object, 56, 78);
  ui.screen->update_window("main", [](WindowState& s) {
    s.drop_main_tasks = false;
    // The loop now rejects the task outright, and that error text is logged; the frame still holds
    // 12, 34 from the first call.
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

TEST(PanelPlacement, TheTrayHostsPointIsReadInDevicePixels) {
  struct Row {
    const char* name;
    ui::PhysicalPosition reported;
    std::optional<ui::PointerReading> pointer;
    int scale;
    ui::PhysicalPosition expected;
  };
  const Row rows[] = {
      {"logical point at scale 2 (Xfce)", {1264, 784}, {{{2530, 1570}, true}}, 2, {2528, 1568}},
      {"device point at scale 2 (Plasma)", {2528, 1568}, {{{2530, 1570}, true}}, 2, {2528, 1568}},
      {"scale 1", {1000, 12}, {{{5, 5}}}, 1, {1000, 12}},
      {"no pointer reading", {1264, 784}, std::nullopt, 2, {1264, 784}},
      {"pointer far from both (keyboard activation)", {1264, 784}, {{{100, 100}}}, 2, {1264, 784}},
      {"the icon's corner rather than the click, logical", {1250, 770}, {{{2528, 1568}, true}}, 2, {2500, 1540}},
      {"the icon's corner at scale 1, pointer on the bar", {1100, 0}, {{{1110, 12}, true}}, 1, {1100, 0}},
      {"a point in the host's own window, pointer on the bar (MATE)", {0, 25}, {{{1110, 12}, true}}, 1, {1110, 12}},
      {"the same at scale 2", {0, 25}, {{{2220, 24}, true}}, 2, {2220, 24}},
      {"a far point with the pointer off every bar", {0, 25}, {{{600, 400}, false}}, 1, {0, 25}},
  };
  // A reported point that, times the scale, lands near the pointer was logical and is scaled (1264
  // x 2 = 2528, next to 2530). A point that itself lands near the pointer is kept. With no
  // pointer, or a pointer far from both, the point stays as reported. A far point gives way to the
  // pointer only when the pointer is on a bar.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ui::host_point_in_pixels(row.reported, row.pointer, row.scale), row.expected);
  }
}

TEST(PanelPlacement, APointerOutsideItsMonitorsWorkAreaIsOnABar) {
  struct Row {
    const char* name;
    ui::PhysicalPosition pointer;
    bool on_bar;
  };
  // A 1280 x 800 monitor with a 24-pixel bar at its top, and one without a bar to its right.
  ui::Monitor barred = monitor(0, 0, 1280, 800, 1);
  // The work area starts at y 24, so rows 0 to 23 of this monitor lie outside it and count as bar.
  // The second monitor's frames are equal, so no point on it does.
  barred.visible_frame = {{0, 24}, {1280, 776}};
  const std::vector<ui::Monitor> monitors = {barred, monitor(1280, 0, 1280, 800, 1)};
  const Row rows[] = {
      {"on the top bar", {1110, 12}, true},
      {"the bar's last row", {5, 23}, true},
      {"just under the bar", {5, 24}, false},
      {"on the monitor without a bar", {1300, 5}, false},
      {"on no monitor", {3000, 5}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ui::on_a_bar(row.pointer, monitors), row.on_bar);
  }
}

// The arrow leaves the edge facing the icon, at the icon's place along it, and stays on the
// straight part of the card's edge (29 points from the window's corners).
TEST(PanelPlacement, PointsTheArrowAtTheIcon) {
  struct Row {
    const char* name;
    ui::Monitor monitor;
    ui::Rect icon;
    ui::Arrow expected;
  };
  const Row rows[] = {
      {"worked example: centred under the icon", monitor(0, 0, 3600, 1800, 2), physical(2000, 0, 44, 48),
       {ui::Edge::Top, 200}},
      {"tray at the right end of a top bar", monitor(0, 0, 1280, 800, 1), physical(1236, 0, 24, 24),
       {ui::Edge::Top, 368}},
      {"icon in the top-right corner: kept on the card", monitor(0, 0, 1920, 1080, 1), physical(1900, 0, 20, 24),
       {ui::Edge::Top, 371}},
      {"tray at the bottom: out of the bottom edge", monitor(0, 0, 1280, 800, 1), physical(628, 778, 24, 24),
       {ui::Edge::Bottom, 200}},
      {"left bar: out of the left edge, level with the icon", with_side_bar(1280, 800, 1, -32),
       physical(4, 388, 24, 24), {ui::Edge::Left, 250}},
      {"right bar, tray at its bottom: kept on the card", with_side_bar(1280, 800, 1, 32),
       physical(1252, 772, 24, 24), {ui::Edge::Right, 471}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The offset is the icon's centre less the panel's left or top, in points, held between 29 and
    // 371 across the width or between 29 and 471 down the height. For example, centre 1910 less
    // left 1520 is 390, held to 371, and 784 less 300 is 484, held to 471.
    EXPECT_EQ(placed({row.monitor}, 0, false, row.icon).arrow, row.expected);
  }
}
