#pragma once
// Assembling the application: the one composition that the executable, the command harness, the
// tests and the benchmarks build on, whichever backend they run.
//
// Threads: main thread (the one that then calls build()).
#include <memory>

#include "tavlin_desktop_lib/context.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/backend.hpp"

namespace tavlin_desktop_lib {

// The application's name, version and identifier (its D-Bus name and window class).
tavlin_shell::AppInfo app_info();

// The application on `backend`: the facilities in start-up order (sidecar, URL opener, clipboard,
// notifications, key-value store, panel registry, logging, process control, launch at login),
// then the shell's own layers (events, windows, tray, activation, web views, page channel, event
// listeners); an empty TunnelState and InspectorUrl; the command handler; the facility commands
// behind the access check of `context`; and `setup` as the setup hook (setup_hook(context) for
// a start; tests of single modules give none). build() then takes the backend.
tavlin_shell::Builder compose(tavlin_shell::Backend& backend, std::shared_ptr<const AppContext> context,
                              tavlin_shell::SetupHook setup);

// The setup hook of a start: accessory activation policy, App Nap off, web-view suspension off,
// the line "Tavlin v<version> starting", the tray (which applies the stored log level), then the
// self-update facility. Main thread.
tavlin_shell::SetupHook setup_hook(std::shared_ptr<const AppContext> context);

}  // namespace tavlin_desktop_lib
