#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"
#include "log_path/log_path.hpp"
#include "panel/panel.hpp"
#include "tavlin_desktop_core/text.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_desktop_lib {

namespace {

using tavlin_shell::App;
using tavlin_shell::Invocation;
using tavlin_shell::Json;
using tavlin_base::Result;

constexpr double kPanelWidth = 400.0;
constexpr double kMinHeight = 120.0;
constexpr double kMaxHeight = 1400.0;
constexpr double kScreenMargin = 48.0;

Result<double> read_float(const Json& value) {
  if (!value.is_number()) {
    return tavlin_base::fail("invalid type: " + tavlin_desktop_core::describe_value(value) + ", expected f64");
  }
  return value.get<double>();
}

// The height of the work area of the monitor that holds the window's top-left corner (or of the
// primary one), in points; nothing when no monitor can be read.
std::optional<double> work_area_height(const tavlin_shell::ui::Window& window) {
  Result<std::vector<tavlin_shell::ui::Monitor>> monitors = window.available_monitors();
  Result<tavlin_shell::ui::PhysicalPosition> at = window.outer_position();
  std::optional<tavlin_shell::ui::Monitor> chosen;
  if (monitors && at) {
    for (const tavlin_shell::ui::Monitor& monitor : *monitors) {
      const tavlin_shell::ui::PhysicalRect& f = monitor.frame;
      if (f.position.x <= at->x && at->x < f.position.x + static_cast<std::int64_t>(f.size.width) &&
          f.position.y <= at->y && at->y < f.position.y + static_cast<std::int64_t>(f.size.height)) {
        chosen = monitor;
        break;
      }
    }
  }
  if (!chosen) {
    Result<std::optional<tavlin_shell::ui::Monitor>> primary = window.primary_monitor();
    if (!primary || !*primary) return std::nullopt;
    chosen = **primary;
  }
  if (chosen->scale_factor <= 0 || chosen->visible_frame.size.height == 0) return std::nullopt;
  return chosen->visible_frame.size.height / chosen->scale_factor;
}

Result<Json> resize_to(App& app, const Invocation& call) {
  Result<double> height = tavlin_shell::read_arg<double>(call, "height", read_float);
  if (!height) return tavlin_base::fail(height.error());
  std::shared_ptr<tavlin_shell::ui::Window> window = panel::main_window(app);
  if (!window) return Json(nullptr);
  // The page measures in its CSS pixels, which large text makes larger than points.
  Result<double> scale = window->page_scale();
  double clamped = *height * (scale ? *scale : 1.0);
  if (clamped < kMinHeight) {
    clamped = kMinHeight;
  } else if (clamped > kMaxHeight) {
    clamped = kMaxHeight;
  }
  // A panel taller than its screen would lose its bottom, the Start button with it. The margin
  // is the page's own below the screen's height: room for the icon the panel hangs from.
  if (std::optional<double> work_area = work_area_height(*window)) {
    double room = std::max(kMinHeight, *work_area - kScreenMargin);
    if (clamped > room) clamped = room;
  }
  if (Result<void> resized = window->set_size({kPanelWidth, clamped}); !resized)
    tavlin_shell::log::warn(panel::kLogTarget, "failed to resize the panel: " + resized.error());
  panel::position_panel_from_tray(app);
  return Json(nullptr);
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) {
    return tavlin_base::fail("invalid type: " + tavlin_desktop_core::describe_value(value) + ", expected a string");
  }
  return value.get<std::string>();
}

// The page's status and message lines, read out by the window: its web view reports no change of
// their text to assistive technologies.
Result<Json> announce(App& app, const Invocation& call) {
  Result<std::string> text = tavlin_shell::read_arg<std::string>(call, "text", read_text);
  if (!text) return tavlin_base::fail(text.error());
  std::shared_ptr<tavlin_shell::ui::Window> window = panel::main_window(app);
  if (!window) return Json(nullptr);
  if (Result<void> said = window->announce(*text); !said) return tavlin_base::fail(said.error());
  return Json(nullptr);
}

Result<Json> init_panel(App& app, const Invocation&) {
  // The page is answered null whatever happened; the failure is logged as show_panel logs it.
  if (Result<void> made = panel::init(app); !made)
    tavlin_shell::log::error(panel::kLogTarget, "Failed to init panel: " + made.error());
  return Json(nullptr);
}

Result<Json> hide_panel(App& app, const Invocation&) {
  if (auto found = panel::find_panel(app)) (*found)->hide();
  return Json(nullptr);
}

Result<Json> get_log_path(App& app, const Invocation&) {
  Result<std::filesystem::path> path = log_path::for_app(app);
  if (!path) return tavlin_base::fail(path.error());
  return Json(log_path::to_text(*path));
}

Result<Json> open_devtools(App&, const Invocation&) { return Json(nullptr); }

}  // namespace

std::vector<CommandRow> panel_command_rows() {
  return {
      {"resize_to", Runs::Sync, resize_to},
      {"announce", Runs::Sync, announce},
      {"init_panel", Runs::Sync, init_panel},
      {"hide_panel", Runs::Sync, hide_panel},
      {"get_log_path", Runs::Sync, get_log_path},
      {"open_devtools", Runs::Sync, open_devtools},
  };
}

}  // namespace tavlin_desktop_lib
