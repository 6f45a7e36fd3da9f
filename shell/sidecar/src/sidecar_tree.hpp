#pragma once
// A child's whole process tree. The child is made a subreaper before it runs the program, so a
// helper whose parent ends is handed to the child rather than to the session: while the child
// lives, everything it started, in any group or session, stays below it in the tree.
#include <sys/types.h>

namespace tavlin_shell::detail {

// Sends SIGKILL to every living descendant of `root` (not to `root` itself), again and again
// until a pass finds none: a helper forked during a pass is found by the next. Async-signal-safe
// it is not; it reads /proc.
void kill_descendants(pid_t root);

}  // namespace tavlin_shell::detail
