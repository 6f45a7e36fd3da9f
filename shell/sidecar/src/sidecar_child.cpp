// The child handle, and the threads that watch a child: its output read line by line into the
// channel, its end waited for and reported last.
#include "sidecar_child.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "sidecar_scope.hpp"
#include "sidecar_spawner.hpp"
#include "sidecar_tree.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/os_error.hpp"

namespace tavlin_shell {

ChildHandle::ChildHandle(std::shared_ptr<detail::Child> child) : child_(std::move(child)) {}
ChildHandle::ChildHandle(ChildHandle&&) noexcept = default;
ChildHandle& ChildHandle::operator=(ChildHandle&& other) noexcept {
  if (this != &other) {
    ChildHandle released(std::move(*this));
    child_ = std::move(other.child_);
  }
  return *this;
}

ChildHandle::~ChildHandle() {
  if (!child_) return;
  std::lock_guard lock(child_->mutex);
  child_->stdin_fd.reset();
}

pid_t ChildHandle::pid() const { return child_->pid; }

tavlin_base::Result<void> ChildHandle::kill() {
  std::lock_guard lock(child_->mutex);
  // Once reaped, the exit waiter has already ended the group.
  if (child_->reaped) return {};
  // Helpers that left the group first, while the child still holds them in its tree; then the
  // group, whose id the unreaped leader keeps ours.
  detail::kill_descendants(child_->pid);
  int group_errno = ::kill(-child_->pid, SIGKILL) == 0 ? 0 : errno;
  child_->end_scope_locked();
  if (group_errno != 0) return tavlin_base::fail(os_error_text(group_errno));
  return {};
}

namespace detail {

void Child::end_scope_locked() {
  if (scope.empty() || scope_ended) return;
  scope_ended = true;
  end_scope(scope);
}

namespace {

// One of the child's output pipes, read to its end; once `stop` is readable, only what the pipe
// already holds is still read.
class Stream {
 public:
  Stream(int fd, int stop) : fd_(fd), stop_(stop) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Bytes read into `into`; 0 at the end.
  std::size_t read(char* into, std::size_t size) {
    for (;;) {
      pollfd ready[2] = {{fd_.get(), POLLIN, 0}, {stop_, POLLIN, 0}};
      int polled = ::poll(ready, reads_left_ < 0 ? 2 : 1, reads_left_ < 0 ? -1 : 0);
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return 0;
      if (ready[0].revents == 0) {
        if (reads_left_ >= 0 || ready[1].revents == 0) return 0;
        reads_left_ = kReadsAfterStop;
        continue;
      }
      if (reads_left_ == 0) return 0;
      if (reads_left_ > 0) --reads_left_;
      ssize_t got = ::read(fd_.get(), into, size);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

 private:
  // What a pipe can hold, and then some: a writer outside the group cannot keep us here.
  static constexpr int kReadsAfterStop = 16;
  tavlin_base::Fd fd_;
  int stop_;
  int reads_left_ = -1;  // counts down once stopped
};

// Never throws: a log line that cannot be made is lost.
void log_warning(std::string_view text) noexcept {
  try {
    log::warn("tavlin_shell", text);
  } catch (...) {
  }
}

// Sends each line of `stream` with its line end. A line longer than kMaxLineBytes arrives cut to
// that length, without its end; the rest of it is dropped. Returns when the stream ends or the
// receiver is gone.
template <class Line>
void send_lines(Stream& stream, detail::Channel& channel, const char* name) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string buffer;
  std::string chunk(kChunk, '\0');
  bool dropping = false;  // the rest of an over-long line, up to its end
  for (std::size_t got; (got = stream.read(chunk.data(), kChunk)) > 0;) {
    std::string_view data(chunk.data(), got);
    std::size_t start = 0;
    while (start < data.size()) {
      std::size_t end = data.find('\n', start);
      std::size_t piece_end = end == std::string_view::npos ? data.size() : end + 1;
      std::string_view piece = data.substr(start, piece_end - start);
      start = piece_end;
      if (dropping) {
        dropping = end == std::string_view::npos;
        continue;
      }
      if (buffer.size() + piece.size() > kMaxLineBytes) {
        buffer.append(piece.substr(0, kMaxLineBytes - buffer.size()));
        dropping = end == std::string_view::npos;
        log_warning(std::string("a line of the child's ") + name + " was longer than " +
                    std::to_string(kMaxLineBytes) + " bytes: the rest of it was dropped");
      } else if (end == std::string_view::npos) {
        buffer.append(piece);
        continue;
      } else if (buffer.empty()) {
        buffer.assign(piece);
      } else {
        buffer.append(piece);
      }
      if (!channel.send(Line{std::move(buffer)})) return;
      buffer.clear();
    }
  }
  if (!buffer.empty()) channel.send(Line{std::move(buffer)});
}

// A reader thread's whole work. Whatever happens to the lines (the receiver gone, no memory
// left), the stream is read to its end, so the child never blocks on a full pipe.
template <class Line>
void read_lines(int fd, int stop, detail::Channel& channel, const char* name) noexcept {
  Stream stream(fd, stop);
  try {
    send_lines<Line>(stream, channel, name);
  } catch (const std::exception& e) {
    log_warning(std::string("the child's ") + name + " is dropped from here on: " + e.what());
  } catch (...) {
    log_warning("the child's output is dropped from here on");
  }
  char sink[4096];
  while (stream.read(sink, sizeof sink) > 0) {
  }
}

// How long the streams may stay open after the group has ended: only a process that left the
// group (setsid) can still hold them.
constexpr auto kStreamsGrace = std::chrono::milliseconds(500);

// The exit waiter: once the child has exited, ends what is left of its group and reaps it, waits
// for both streams to end (or for the grace above), then sends the last event.
void wait_for_exit(detail::Child& child, detail::Channel& channel) noexcept {
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  int wait_errno = waited == 0 ? 0 : errno;
  int status = 0;
  {
    // Reaped under the lock, so kill() never signals a pid that was handed on.
    std::unique_lock lock(child.mutex);
    if (waited == 0) {
      // The unreaped child still holds the group's id: nothing else can be in it.
      ::kill(-child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      Spawner::instance().child_reaped();
    }
    child.reaped = true;
    // What the child started and left running (helpers that left its group and tree) ends with it.
    child.end_scope_locked();
    if (!child.streams_done.wait_for(lock, kStreamsGrace, [&] { return child.open_streams == 0; })) {
      std::uint64_t one = 1;
      (void)!::write(child.stop_reading.get(), &one, sizeof one);
      child.streams_done.wait(lock, [&] { return child.open_streams == 0; });
    }
  }
  try {
    if (waited != 0) {
      channel.send(CommandError{os_error_text(wait_errno)});
    } else if (WIFSIGNALED(status)) {
      channel.send(Terminated{std::nullopt, WTERMSIG(status)});
    } else {
      channel.send(Terminated{WEXITSTATUS(status), std::nullopt});
    }
  } catch (...) {
    log_warning("the child's end could not be reported");
  }
  channel.close();
}

}  // namespace

bool watch(const std::shared_ptr<Child>& child, const std::shared_ptr<Channel>& channel, tavlin_base::Fd& out,
           tavlin_base::Fd& err) {
  child->stop_reading.reset(::eventfd(0, EFD_CLOEXEC));
  auto start_reader = [&](tavlin_base::Fd& fd, auto line_tag, const char* name, const char* thread_name) -> bool {
    using Line = decltype(line_tag);
    int raw = fd.get();
    try {
      std::thread([raw, channel, child, name, thread_name] {
        pthread_setname_np(pthread_self(), thread_name);
        read_lines<Line>(raw, child->stop_reading.get(), *channel, name);
        child->stream_ended();
      }).detach();
      fd.release();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  bool readers = child->stop_reading.valid() && start_reader(out, StdoutLine{}, "standard output", kStdoutThreadName) &&
                 start_reader(err, StderrLine{}, "standard error", kStderrThreadName);
  if (readers) {
    try {
      std::thread([child, channel] {
        pthread_setname_np(pthread_self(), kExitThreadName);
        wait_for_exit(*child, *channel);
      }).detach();
      return true;
    } catch (const std::system_error&) {
    }
  }
  ::kill(-child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
  Spawner::instance().child_reaped();
  std::lock_guard lock(child->mutex);
  child->reaped = true;
  return false;
}

}  // namespace detail
}  // namespace tavlin_shell
