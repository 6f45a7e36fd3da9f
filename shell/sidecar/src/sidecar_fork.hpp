#pragma once
// Forking and executing a child: its own process group, the parent-death signal, default signal
// handling, the standard descriptors and nothing else.
#include <sys/types.h>

namespace tavlin_shell::detail {

// What the forked child needs, prepared before the fork: after it only async-signal-safe calls.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdio[3];
  int status_fd;  // close-on-exec; receives errno when the child cannot exec
  pid_t parent;
};

// On the spawner thread: forks and execs; answers the pid, or -errno.
int fork_client(const ChildSetup& prepared);

}  // namespace tavlin_shell::detail
