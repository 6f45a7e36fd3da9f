#pragma once
// Where the desktop's service manager (a systemd user manager on the session bus) runs, each child
// is placed in a transient scope of its own: the scope holds every process the child starts,
// whatever group, session or parent it moves to, and ending the scope ends them all. It also
// outlives this process when nothing of ours can run (SIGKILL), so the next run finds what an
// earlier one left and ends it.
#include <sys/types.h>

#include <string>

namespace tavlin_shell::detail {

// Places `pid` in a new scope and answers the scope's unit name, or "" when there is no manager
// (or it refused): the child then has its process tree alone. The first call in a process ends
// the scopes that an earlier run of this program left behind.
std::string place_in_scope(pid_t pid);

// Ends the scopes that an earlier run of this program left behind (once per process; later calls
// do nothing). May wait a moment for the manager: not for the main thread.
void end_left_scopes();

// Sends SIGKILL to every process in the scope `unit`; waits for nothing but the request's sending.
void end_scope(const std::string& unit);

}  // namespace tavlin_shell::detail
