#pragma once
// Start-up: the context on its own thread, the shell built with the facilities in order, the
// setup hook, and the event loop on the main thread.
//
// Threads: call from the main thread; the loop runs on it until the application exits.
#include <functional>
#include <memory>

#include "lib/application.hpp"
#include "tavlin_desktop_lib/context.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/assets.hpp"
#include "tavlin_shell/backend.hpp"
#include "tavlin_shell/platform/desktop.hpp"

namespace tavlin_desktop_lib {

// The backend of one run, its desktop layers and its desktop facilities.
struct Shell {
  std::unique_ptr<tavlin_shell::Backend> backend;
  std::unique_ptr<tavlin_shell::platform::Platform> platform;
  Desktop desktop;
};
// Chooses the shell once the context (window, page files, access table) is in hand. Fails when
// no screen can be opened: start() then says so and ends with kNoDisplayStatus.
using ShellChoice = std::function<tavlin_shell::Result<Shell>(const AppContext& context)>;
using ContextBuilder = std::function<tavlin_shell::Result<AppContext>()>;

// A builder with the facilities in start-up order (sidecar, URL opener, clipboard, notifications,
// key-value store, panel registry, logging, process control, launch at login, then the shell's own
// layers: events, windows, tray, activation, web views, page channel, event listeners), the
// managed tunnel state, the command handler, the facility commands behind the access check of
// `context`, and the setup hook. Takes the shell's desktop facilities; the backend's and
// platform's factories are called here; build() takes the same backend.
tavlin_shell::Builder startup_builder(Shell& shell, std::shared_ptr<const AppContext> context);

// The setup hook: accessory activation policy, App Nap off, web-view suspension off, the line
// "Tavlin v<version> starting", the tray (which applies the stored log level), then the
// self-update facility. Main thread.
tavlin_shell::SetupHook setup_hook(std::shared_ptr<const AppContext> context);

// Exit status of a start that could not open a screen, and of one that failed otherwise.
constexpr int kNoDisplayStatus = 1;
constexpr int kFailureStatus = 101;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Fails with the
// text start() writes to standard error.
tavlin_shell::Result<std::shared_ptr<const AppContext>> build_context_on_own_thread(const ContextBuilder& build_context);

// Start-up from the context to a built application: the facilities started on `shell`. Fails with
// the text start() writes to standard error.
tavlin_shell::Result<std::unique_ptr<tavlin_shell::App>> build_app(Shell shell, std::shared_ptr<const AppContext> context);

// Start-up to the end of the event loop: builds the context, chooses the shell, builds and runs
// it. Answers the process's exit status: the loop's; kNoDisplayStatus after writing to standard
// error that no screen could be opened; or kFailureStatus after writing the reason (no thread for
// the context, the context or the application cannot be built, the setup hook failed).
int start(const ContextBuilder& build_context, const ShellChoice& choose_shell);

// The process: start() with the context over `page`, then exit with its status. Never returns.
[[noreturn]] void run(tavlin_shell::assets::Table page, const ShellChoice& choose_shell);

}  // namespace tavlin_desktop_lib
