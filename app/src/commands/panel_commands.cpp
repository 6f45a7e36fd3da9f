#include <string>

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
using tavlin_shell::Result;

constexpr double kPanelWidth = 400.0;
constexpr double kMinHeight = 120.0;
constexpr double kMaxHeight = 1400.0;

Result<double> read_float(const Json& value) {
  if (!value.is_number()) {
    return tavlin_shell::fail("invalid type: " + tavlin_desktop_core::describe_value(value) + ", expected f64");
  }
  return value.get<double>();
}

Result<Json> resize_to(App& app, const Invocation& call) {
  Result<double> height = tavlin_shell::read_arg<double>(call, "height", read_float);
  if (!height) return tavlin_shell::fail(height.error());
  std::shared_ptr<tavlin_shell::ui::Window> window = panel::main_window(app);
  if (!window) return Json(nullptr);
  double clamped = *height;
  if (clamped < kMinHeight) {
    clamped = kMinHeight;
  } else if (clamped > kMaxHeight) {
    clamped = kMaxHeight;
  }
  if (Result<void> resized = window->set_size({kPanelWidth, clamped}); !resized)
    tavlin_shell::log::warn(panel::kLogTarget, "failed to resize the panel: " + resized.error());
  panel::position_panel_from_tray(app);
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
  if (!path) return tavlin_shell::fail(path.error());
  return Json(log_path::to_text(*path));
}

Result<Json> open_devtools(App&, const Invocation&) { return Json(nullptr); }

}  // namespace

std::vector<CommandRow> panel_command_rows() {
  return {
      {"resize_to", Runs::Sync, resize_to},
      {"init_panel", Runs::Sync, init_panel},
      {"hide_panel", Runs::Sync, hide_panel},
      {"get_log_path", Runs::Sync, get_log_path},
      {"open_devtools", Runs::Sync, open_devtools},
  };
}

}  // namespace tavlin_desktop_lib
