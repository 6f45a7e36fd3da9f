#include "tavlin_shell/process_end.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "tavlin_shell/contained.hpp"
#include "tavlin_shell/os_error.hpp"

namespace tavlin_shell::process_end {
namespace {

// The signals a user or a session sends to end a program (SIGQUIT from the keyboard, with a core).
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void()>& hook() {
  static std::function<void()> current;
  return current;
}

// Written by the handler, read by the watcher thread: the handler itself may do next to nothing.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_signal(int sig) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(sig);
  // A full pipe already holds a wake-up; nothing else can be done in a handler.
  [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

[[noreturn]] void watch() {
  pthread_setname_np(pthread_self(), "tavlin-signals");
  for (;;) {
    unsigned char sig = 0;
    ssize_t got = ::read(g_signal_pipe[0], &sig, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) continue;
    // The signal ends the process below whatever the hook does.
    detail::run_contained("the hook run as the process ends", run_hook);
    // The signal's own ending: its default action, delivered to this thread, which does not block it.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(sig, &defaults, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
  }
}

}  // namespace

void set_hook(std::function<void()> next) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(next);
}

void run_hook() {
  std::function<void()> current;
  std::lock_guard lock(hook_mutex());
  current = std::move(hook());
  hook() = nullptr;
  if (current) current();
}

tavlin_base::Result<void> end_on_terminating_signals() {
  static std::once_flag once;
  static tavlin_base::Result<void> installed;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      installed = tavlin_base::fail(os_error_text(errno));
      return;
    }
    try {
      std::thread(watch).detach();
    } catch (const std::system_error& e) {
      installed = tavlin_base::fail(os_error_text(e.code()));
      return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
      // A signal the process was started with ignored (nohup, a background job) stays ignored.
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
    }
  });
  return installed;
}

}  // namespace tavlin_shell::process_end
