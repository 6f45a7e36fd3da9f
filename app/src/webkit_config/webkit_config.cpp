#include "webkit_config/webkit_config.hpp"

#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/desktop.hpp"

namespace tavlin_desktop_lib::webkit_config {
namespace {
constexpr std::string_view kTarget = "tavlin_desktop_lib::webkit_config";
}

void disable_webview_suspension(tavlin_shell::App& app) {
  namespace platform = tavlin_shell::platform;
  auto* webviews = app.find_facility<platform::WebViews>();
  if (webviews == nullptr || !webviews->has_window("main")) {
    tavlin_shell::log::warn(kTarget, "webkit_config: main window not found");
    return;
  }
  // WebKit's policy needs macOS 14; every WebKitGTK web view has the hidden-page timer throttling
  // that it maps to, so on Linux the setting is always supported and never skipped.
  auto requested = webviews->with_preferences("main", [](platform::WebViewPreferences& preferences) {
    preferences.set_inactive_scheduling_policy(platform::InactiveSchedulingPolicy::None);
    tavlin_shell::log::info(kTarget, "WebKit inactiveSchedulingPolicy set to None");
  });
  if (!requested) tavlin_shell::log::warn(kTarget, "Failed to configure WebKit scheduling: " + requested.error());
}

}  // namespace tavlin_desktop_lib::webkit_config
