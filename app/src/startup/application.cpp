/*
 * Assembles the desktop application from the shell's parts. compose registers facilities, some
 * built here and some made by the backend, then the tunnel states, the command table and the
 * facility commands, and finally hands the builder the setup hook. The hook that setup_hook
 * returns is later given the built App; it configures the process, creates the tray and adds the
 * updater facility, and it stops at the first failure. client_home gives the store facility the
 * token's home directory, or no directory at all.
 */
#include "startup/application.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "app_nap/app_nap.hpp"
#include "commands/commands.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/autostart.hpp"
#include "tavlin_shell/platform/commands.hpp"
#include "tavlin_shell/platform/desktop.hpp"
#include "tavlin_shell/platform/events.hpp"
#include "tavlin_shell/platform/facilities.hpp"
#include "tavlin_shell/sidecar.hpp"
#include "tavlin_shell/ui/clipboard.hpp"
#include "tavlin_shell/ui/panels.hpp"
#include "tavlin_shell/ui/tray.hpp"
#include "tavlin_shell/ui/windows.hpp"
#include "token/token.hpp"
#include "tray/tray.hpp"
#include "tunnel/tunnel.hpp"
#include "webkit_config/webkit_config.hpp"

namespace tavlin_desktop_lib {
namespace platform = tavlin_shell::platform;
using tavlin_base::Result;

namespace {

// The client's home holds the token: the page's stores stay out of it.
std::vector<std::filesystem::path> client_home(tavlin_shell::App& app) {
  // When no home directory is found, the list is empty rather than an error.
  std::optional<std::filesystem::path> home = token::home_dir(app);
  if (!home) return {};
  return {*home};
}

}  // namespace

tavlin_shell::AppInfo app_info() { return {"Tavlin", TAVLIN_VERSION, "dev.tavlin.desktop"}; }

tavlin_shell::Builder compose(tavlin_shell::Backend& backend, std::shared_ptr<const AppContext> context,
                              tavlin_shell::SetupHook setup) {
  tavlin_shell::Builder builder(app_info());
  // The store facility gets client_home as a function, so the directory is looked up from
  // whichever App it is called with.
  builder.facility<tavlin_shell::Sidecar>(std::make_unique<tavlin_shell::Sidecar>())
      .facility<tavlin_shell::Opener>(backend.make_opener())
      .facility<tavlin_shell::ui::Clipboard>(backend.make_clipboard())
      .facility<tavlin_shell::Notifier>(backend.make_notifier())
      .facility<platform::StoreFacility>(std::make_unique<platform::StoreFacility>(client_home))
      .facility<tavlin_shell::ui::Panels>(std::make_unique<tavlin_shell::ui::Panels>())
      .facility<platform::LoggingFacility>(std::make_unique<platform::LoggingFacility>())
      .facility<platform::ProcessControl>(backend.make_process_control())
      .facility<platform::Autostart>(std::make_unique<platform::Autostart>())
      .facility<tavlin_shell::Events>(backend.make_events())
      .facility<tavlin_shell::ui::Windows>(backend.make_windows())
      .facility<tavlin_shell::ui::Tray>(backend.make_tray())
      .facility<platform::Activation>(std::make_unique<platform::Activation>())
      .facility<platform::WebViews>(backend.make_webviews())
      .facility<platform::PageChannel>(backend.make_page_channel())
      .facility<platform::EventListeners>(std::make_unique<platform::EventListeners>());
  builder.manage<tunnel::TunnelState>().manage<tunnel::InspectorUrl>().on_command(command_handler(command_rows()));
  // The table lives as long as the context that holds it.
  platform::install_facility_commands(builder, std::shared_ptr<const tavlin_shell::access::Table>(context, &context->access));
  builder.setup(std::move(setup));
  return builder;
}

tavlin_shell::SetupHook setup_hook(std::shared_ptr<const AppContext> context) {
  // The lambda copies the shared_ptr, so the context stays alive for as long as the hook does,
  // even after compose and setup_hook have returned.
  return [context](tavlin_shell::App& app) -> Result<void> {
    // The policy is set only when an Activation facility is registered; compose registers one.
    if (auto* activation = app.find_facility<platform::Activation>()) {
      activation->set_policy(platform::ActivationPolicy::Accessory);
    }
    app_nap::disable_app_nap();
    webkit_config::disable_webview_suspension(app);
    const std::string version = context->package_info.version.to_string();
    tavlin_shell::log::info("tavlin_desktop_lib", "Tavlin v" + version + " starting");
    // If the tray fails, setup ends with the tray's error before the updater settings are read.
    if (Result<void> tray = tray::create(app); !tray) return tray;
    Result<tavlin_shell::updater::Settings> settings = platform::read_updater_settings(context->config.plugins);
    // Only the error text carries over into the Result<void>.
    if (!settings) return tavlin_base::fail(settings.error());
    // Setup's outcome is whatever adding the updater facility returns.
    return app.add_facility(std::make_unique<platform::UpdaterFacility>(std::move(settings).value(), version));
  };
}

}  // namespace tavlin_desktop_lib
