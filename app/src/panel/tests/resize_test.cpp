#include <gtest/gtest.h>

#include "panel/panel.hpp"
#include "panel/tests/ui_test_app.hpp"

using namespace tavlin_desktop_lib::testing;
namespace ui = tavlin_shell::ui;

namespace {

// The page asks in its CSS pixels, which large text makes larger than points; the panel then
// grows, but never past 1400 points nor past the work area of its screen, less the 48 points that
// the page too keeps free for the icon the panel hangs from.
TEST(PanelCommands, ResizeToScalesThePageHeightAndKeepsThePanelOnItsScreen) {
  struct Row {
    double page_scale;  // points per CSS pixel
    int work_area;      // height of the screen without its bars, in physical pixels
    double monitor_scale;
    double height;      // asked for, in CSS pixels
    double expected;    // points
  };
  const std::vector<Row> rows = {
      {1.0, 1570, 1.0, 410, 410},    // the default text size: as asked
      {1.5, 1570, 1.0, 410, 615},    // font resolution x1.5
      {2.0, 1570, 1.0, 410, 820},    // x2
      {2.0, 1570, 1.0, 900, 1400},   // the upper bound stays
      {2.0, 770, 1.0, 410, 722},     // a screen of 800 with a 30-point bar
      {2.0, 1540, 2.0, 410, 722},    // the same screen at window scaling 2
      {1.0, 100, 1.0, 410, 120},     // a screen too low for the margin: the lower bound
      {1.0, 1570, 1.0, 50, 120},     // the lower bound stays
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "page x" << row.page_scale << ", work area " << row.work_area << " at x"
                                    << row.monitor_scale << ", asked " << row.height);
    UiApp ui;
    ui::PhysicalRect whole{{0, 0}, {2560, static_cast<std::uint32_t>(row.work_area + 30 * row.monitor_scale)}};
    ui::PhysicalRect below_a_bar{{0, static_cast<std::int32_t>(30 * row.monitor_scale)},
                                 {2560, static_cast<std::uint32_t>(row.work_area)}};
    ui.screen->set_monitors({ui::Monitor{"m", whole, below_a_bar, row.monitor_scale}}, 0);
    ui.screen->update_window("main", [&](ui::headless::WindowState& w) { w.page_scale = row.page_scale; });
    auto answer = ui.invoke("resize_to", {{"height", row.height}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(ui.screen->window("main")->size, (ui::LogicalSize{400, row.expected}));
  }
}

}  // namespace
