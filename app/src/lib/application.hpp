#pragma once
// Builds the application on a backend: facilities in start-up order, the managed tunnel state and
// the command table. Used by the command harness (headless) and by run() (GTK).
#include <memory>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/backend.hpp"
#include "tavlin_shell/ui/clipboard.hpp"
#include "tavlin_shell/ui/tray.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_desktop_lib {

// The desktop facilities that a backend supplies: a screen's (GTK) or a recording one (headless).
// A missing one is not registered.
struct Desktop {
  std::unique_ptr<tavlin_shell::ui::Windows> windows;
  std::unique_ptr<tavlin_shell::ui::Tray> tray;
  std::unique_ptr<tavlin_shell::ui::Clipboard> clipboard;
};

// Package name "Tavlin", this build's version, identifier "dev.tavlin.desktop".
tavlin_shell::AppInfo app_info();

// A builder with the facilities (event delivery, sidecar, URL opener, notifications), an empty
// TunnelState and InspectorUrl, and the command handler. The caller may add a setup hook or a
// resource directory, then calls build() with the same backend.
tavlin_shell::Builder application_builder(tavlin_shell::Backend& backend);

// The same with the desktop: sidecar, URL opener, clipboard, notifications, the panel registry,
// event delivery, windows and tray, in that order.
tavlin_shell::Builder application_builder(tavlin_shell::Backend& backend, Desktop desktop);

// Places an empty TunnelState and InspectorUrl and installs the command handler.
void add_application_state(tavlin_shell::Builder& builder);

// Registers `facility` under T unless it is missing.
template <class T>
void register_if_given(tavlin_shell::Builder& builder, std::unique_ptr<T> facility) {
  if (facility) builder.facility<T>(std::move(facility));
}

}  // namespace tavlin_desktop_lib
