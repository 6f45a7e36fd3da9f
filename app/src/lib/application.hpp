#pragma once
// Builds the application on a backend: facilities in start-up order, the managed tunnel state and
// the command table. Used by the command harness (headless) and by run() (GTK).
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/backend.hpp"

namespace tavlin_desktop_lib {

// Package name "Tavlin", this build's version, identifier "dev.tavlin.desktop".
tavlin_shell::AppInfo app_info();

// A builder with the facilities (event delivery, sidecar, URL opener, notifications), an empty
// TunnelState and InspectorUrl, and the command handler. The caller may add a setup hook or a
// resource directory, then calls build() with the same backend.
tavlin_shell::Builder application_builder(tavlin_shell::Backend& backend);

}  // namespace tavlin_desktop_lib
