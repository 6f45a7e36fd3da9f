#pragma once
// Assembling the application: the one composition that the executable, the command harness, the
// tests and the benchmarks build on, whichever backend they run.
//
// Threads: main thread (the one that then calls build()).
#include <memory>

#include "tavlin_desktop_lib/context.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/backend.hpp"
#include "tavlin_shell/platform/desktop.hpp"
#include "tavlin_shell/ui/clipboard.hpp"
#include "tavlin_shell/ui/tray.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_desktop_lib {

// The desktop facilities a backend supplies.
struct Desktop {
  std::unique_ptr<tavlin_shell::ui::Windows> windows;
  std::unique_ptr<tavlin_shell::ui::Tray> tray;
  std::unique_ptr<tavlin_shell::ui::Clipboard> clipboard;
};

// The backend of one run, its desktop layers and its desktop facilities.
struct Shell {
  std::unique_ptr<tavlin_shell::Backend> backend;
  std::unique_ptr<tavlin_shell::platform::Platform> platform;
  Desktop desktop;
};

// The shell of a backend that makes its own layers and facilities (GTK's, the headless one).
template <class B>
Shell shell_of(std::unique_ptr<B> backend) {
  auto platform = backend->make_platform();
  Desktop desktop{backend->make_windows(), backend->make_tray(), backend->make_clipboard()};
  return {std::move(backend), std::move(platform), std::move(desktop)};
}

// The application's name, version and identifier (its D-Bus name and window class).
tavlin_shell::AppInfo app_info();

// The application on `shell`: the facilities in start-up order (sidecar, URL opener, clipboard,
// notifications, key-value store, panel registry, logging, process control, launch at login),
// then the shell's own layers (events, windows, tray, activation, web views, page channel, event
// listeners); an empty TunnelState and InspectorUrl; the command handler; the facility commands
// behind the access check of `context`; and `setup` as the setup hook (setup_hook(context) for
// a start; tests of single modules give none). Takes the shell's platform and desktop; build()
// takes its backend.
tavlin_shell::Builder compose(Shell& shell, std::shared_ptr<const AppContext> context, tavlin_shell::SetupHook setup);

// The setup hook of a start: accessory activation policy, App Nap off, web-view suspension off,
// the line "Tavlin v<version> starting", the tray (which applies the stored log level), then the
// self-update facility. Main thread.
tavlin_shell::SetupHook setup_hook(std::shared_ptr<const AppContext> context);

}  // namespace tavlin_desktop_lib
