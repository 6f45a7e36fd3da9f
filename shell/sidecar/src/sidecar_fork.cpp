// Forking and executing a child.
#include "sidecar_fork.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tavlin_base/fd.hpp"

namespace tavlin_shell::detail {
namespace {

[[noreturn]] void become_client(const ChildSetup& setup) {
  // Handlers of ours must not run here, and what the client inherits is the default.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    bool reset = handled;
    for (int listed : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
      reset = reset || sig == listed;
    }
    if (!reset) continue;
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(sig, &defaults, nullptr);
  }
  // The client never outlives the application, however the application ends (a crash, SIGKILL).
  int failure = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failure = errno;
  // The application may have died before the line above took effect.
  if (failure == 0 && ::getppid() != setup.parent) failure = ESRCH;
  // A group of its own: a stop ends the helpers it starts too.
  if (failure == 0 && ::setpgid(0, 0) != 0) failure = errno;
  // Helpers that leave the group and lose their parent stay in its tree, where a stop finds them.
  if (failure == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) failure = errno;
  for (int target = 0; target < 3 && failure == 0; ++target) {
    int fd = setup.stdio[target];
    // dup2 onto itself would keep close-on-exec.
    if (fd == target ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, target) < 0) failure = errno;
  }
  if (failure == 0) {
    // Descriptors that other parts of the process opened without close-on-exec stay here too.
    ::close_range(3, static_cast<unsigned>(setup.status_fd) - 1, 0);
    ::close_range(static_cast<unsigned>(setup.status_fd) + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    failure = errno;
  }
  while (::write(setup.status_fd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

int fork_client(const ChildSetup& prepared) {
  tavlin_base::Fd status_read, status_write;
  if (!tavlin_base::make_pipe(status_read, status_write)) return -errno;
  ChildSetup setup = prepared;
  setup.status_fd = status_write.get();
  // Blocked across the fork, so that no handler of ours runs in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) become_client(setup);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return -fork_errno;
  status_write.reset();
  int failure = 0;
  ssize_t got;
  do {
    got = ::read(status_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;  // the exec closed the pipe
  ::waitpid(pid, nullptr, 0);
  return -failure;
}

}  // namespace tavlin_shell::detail
