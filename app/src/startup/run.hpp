#pragma once
// Start-up: the context on its own thread, the shell chosen, the application composed on it
// (lib/application.hpp) with the setup hook, and the event loop on the main thread.
//
// Threads: call from the main thread; the loop runs on it until the application exits.
#include <functional>
#include <memory>

#include "startup/application.hpp"
#include "tavlin_desktop_lib/context.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/assets.hpp"

namespace tavlin_desktop_lib {

// Chooses the shell once the context (window, page files, access table) is in hand. Fails when
// no screen can be opened: start() then says so and ends with kNoDisplayStatus.
using ShellChoice =
    std::function<tavlin_base::Result<std::unique_ptr<tavlin_shell::Backend>>(const AppContext& context)>;
using ContextBuilder = std::function<tavlin_base::Result<AppContext>()>;

// Exit status of a start that could not open a screen, and of one that failed otherwise.
constexpr int kNoDisplayStatus = 1;
constexpr int kFailureStatus = 101;

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Fails with the
// text start() writes to standard error.
tavlin_base::Result<std::shared_ptr<const AppContext>> build_context_on_own_thread(const ContextBuilder& build_context);

// Start-up to the end of the event loop: builds the context, chooses the shell, builds and runs
// it. Answers the process's exit status: the loop's; kNoDisplayStatus after writing to standard
// error that no screen could be opened; or kFailureStatus after writing the reason (no thread for
// the context, the context or the application cannot be built, the setup hook failed).
int start(const ContextBuilder& build_context, const ShellChoice& choose_shell);

// The process: ends at once with status 0 when another instance of this session takes over (it
// shows its panel); otherwise start() with the context over `page`, then exit with its status.
// Never returns.
[[noreturn]] void run(tavlin_shell::assets::Table page, const ShellChoice& choose_shell);

}  // namespace tavlin_desktop_lib
