#pragma once
// Work that must be done whenever the process ends or replaces itself: a quit, a restart, or a
// terminating signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT). A crash or SIGKILL leaves no chance to run it;
// what must not outlive the process has to be tied to it otherwise (the sidecar's children are).
#include <functional>

#include "tavlin_base/result.hpp"

namespace tavlin_shell::process_end {

// Any thread: sets the one hook, replacing the last; an empty one clears it. Clearing waits for a
// run in progress, so what the hook refers to may be released afterwards.
void set_hook(std::function<void()> hook);

// Any thread: runs the hook once (a later call does nothing until the next set_hook). Quit and
// restart call it before the process ends or is replaced.
void run_hook();

// From now on SIGTERM, SIGINT, SIGHUP and SIGQUIT run the hook and then end the process as the signal would
// have. Installs once per process; fails with the system's text when it cannot.
tavlin_base::Result<void> end_on_terminating_signals();

}  // namespace tavlin_shell::process_end
