/*
 * Assembles the shell builder from the app identity, then registers facilities in a fixed
 * sequence, then adds the managed tunnel state and the command handler. The one-argument form
 * registers no desktop facilities. The desktop form adds the panel registry, and adds clipboard,
 * windows and tray when the Desktop supplies them.
 */
#include "lib/application.hpp"

#include "lib/commands.hpp"
#include "tavlin_shell/sidecar.hpp"
#include "tavlin_shell/ui/panels.hpp"
#include "tunnel/tunnel.hpp"

namespace tavlin_desktop_lib {

tavlin_shell::AppInfo app_info() { return {"Tavlin", TAVLIN_VERSION, "dev.tavlin.desktop"}; }

void add_application_state(tavlin_shell::Builder& builder) {
  // Each state starts empty. The handler is built over the complete joined table, so every
  // module's rows are reachable.
  builder.manage<tunnel::TunnelState>().manage<tunnel::InspectorUrl>().on_command(command_handler(command_rows()));
}

tavlin_shell::Builder application_builder(tavlin_shell::Backend& backend) {
  tavlin_shell::Builder builder(app_info());
  builder.facility<tavlin_shell::Events>(backend.make_events())
      .facility<tavlin_shell::Sidecar>(std::make_unique<tavlin_shell::Sidecar>())
      .facility<tavlin_shell::Opener>(backend.make_opener())
      .facility<tavlin_shell::Notifier>(backend.make_notifier());
  add_application_state(builder);
  return builder;
}

tavlin_shell::Builder application_builder(tavlin_shell::Backend& backend, Desktop desktop) {
  tavlin_shell::Builder builder(app_info());
  builder.facility<tavlin_shell::Sidecar>(std::make_unique<tavlin_shell::Sidecar>())
      .facility<tavlin_shell::Opener>(backend.make_opener());
  // The Desktop members are moved from, so each one is registered with only one builder; a null
  // member is skipped.
  register_if_given(builder, std::move(desktop.clipboard));
  builder.facility<tavlin_shell::Notifier>(backend.make_notifier())
      .facility<tavlin_shell::ui::Panels>(std::make_unique<tavlin_shell::ui::Panels>())
      .facility<tavlin_shell::Events>(backend.make_events());
  register_if_given(builder, std::move(desktop.windows));
  register_if_given(builder, std::move(desktop.tray));
  add_application_state(builder);
  return builder;
}

}  // namespace tavlin_desktop_lib
