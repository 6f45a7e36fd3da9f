#include "lib/application.hpp"

#include "lib/commands.hpp"
#include "tavlin_shell/sidecar.hpp"
#include "tunnel/tunnel.hpp"

namespace tavlin_desktop_lib {

tavlin_shell::AppInfo app_info() { return {"Tavlin", TAVLIN_VERSION, "dev.tavlin.desktop"}; }

tavlin_shell::Builder application_builder(tavlin_shell::Backend& backend) {
  tavlin_shell::Builder builder(app_info());
  builder.facility<tavlin_shell::Events>(backend.make_events())
      .facility<tavlin_shell::Sidecar>(std::make_unique<tavlin_shell::Sidecar>())
      .facility<tavlin_shell::Opener>(backend.make_opener())
      .facility<tavlin_shell::Notifier>(backend.make_notifier())
      .manage<tunnel::TunnelState>()
      .manage<tunnel::InspectorUrl>()
      .on_command(command_handler(command_rows()));
  return builder;
}

}  // namespace tavlin_desktop_lib
