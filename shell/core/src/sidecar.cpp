#include "tavlin_shell/sidecar.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/os_error.hpp"
#include "tavlin_shell/runtime.hpp"

extern char** environ;

namespace tavlin_shell {
namespace detail {

// A bounded queue of events. Senders wait while it is full; the receiver either finds events
// there or leaves a handler that the next send posts to the runtime. A few events in the queue let
// a busy stream and its reader work side by side instead of taking turns per line.
struct Channel {
  static constexpr std::size_t kCapacity = 16;

  std::mutex mutex;
  std::condition_variable space;
  std::deque<CommandEvent> events;  // guarded by mutex, as is everything below
  int senders_waiting = 0;
  bool closed = false;         // the sender is done; nothing comes after the queue
  bool receiver_gone = false;  // events are dropped from now on
  EventReceiver::Handler waiting;
  std::weak_ptr<Runtime> waiting_runtime;

  static void post(const std::weak_ptr<Runtime>& weak, EventReceiver::Handler handler,
                   std::optional<CommandEvent> event) {
    if (auto runtime = weak.lock()) {
      runtime->spawn([handler = std::move(handler), event = std::move(event)]() mutable {
        handler(std::move(event));
      });
    }
  }

  // Under the lock, with events waiting: takes the first. Senders are woken once half the queue
  // is free, not for every event.
  CommandEvent take(std::unique_lock<std::mutex>& lock) {
    CommandEvent event = std::move(events.front());
    events.pop_front();
    bool wake = senders_waiting > 0 && events.size() <= kCapacity / 2;
    lock.unlock();
    if (wake) space.notify_all();
    return event;
  }

  // Blocks while the queue is full. False once the receiver is gone.
  bool send(CommandEvent event) {
    EventReceiver::Handler handler;
    std::weak_ptr<Runtime> runtime;
    {
      std::unique_lock lock(mutex);
      if (events.size() >= kCapacity && !receiver_gone) {
        ++senders_waiting;
        space.wait(lock, [&] { return events.size() < kCapacity || receiver_gone; });
        --senders_waiting;
      }
      if (receiver_gone) return false;
      if (!waiting) {
        events.push_back(std::move(event));
        return true;
      }
      handler = std::move(waiting);
      waiting = nullptr;
      runtime = std::move(waiting_runtime);
    }
    post(runtime, std::move(handler), std::move(event));
    return true;
  }

  // Never throws: a handler that cannot be posted is dropped with its wait.
  void close() noexcept {
    EventReceiver::Handler handler;
    std::weak_ptr<Runtime> runtime;
    {
      std::lock_guard lock(mutex);
      closed = true;
      if (!waiting || !events.empty()) return;
      handler = std::move(waiting);
      waiting = nullptr;
      runtime = std::move(waiting_runtime);
    }
    try {
      post(runtime, std::move(handler), std::nullopt);
    } catch (...) {
    }
  }
};

// The child leads a process group of its own (its pid is the group's id), so that whatever it
// starts is ended with it.
struct Child {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable streams_done;
  bool reaped = false;   // guarded by mutex: once set, the pid may belong to another process
  int open_streams = 2;  // guarded by mutex
  int stdin_fd = -1;     // guarded by mutex
  // Readable once the readers are to stop waiting for more: a process outside the group may
  // hold the pipes open for ever. Owned here, closed at the end.
  int stop_reading = -1;

  ~Child() {
    if (stop_reading >= 0) ::close(stop_reading);
  }

  void stream_ended() {
    {
      std::lock_guard lock(mutex);
      --open_streams;
    }
    streams_done.notify_all();
  }
};

}  // namespace detail

// ---------------------------------------------------------------- receiver

EventReceiver::EventReceiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    EventReceiver dropped(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

EventReceiver::~EventReceiver() {
  if (!channel_) return;
  std::deque<CommandEvent> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    dropped.swap(channel_->events);
  }
  channel_->space.notify_all();
}

void EventReceiver::async_recv(const std::shared_ptr<Runtime>& runtime, Handler handler) {
  std::optional<CommandEvent> event;
  {
    std::unique_lock lock(channel_->mutex);
    if (!channel_->events.empty()) {
      event = channel_->take(lock);
    } else if (!channel_->closed) {
      channel_->waiting = std::move(handler);
      channel_->waiting_runtime = runtime;
      return;
    }
  }
  detail::Channel::post(runtime, std::move(handler), std::move(event));
}

std::optional<std::optional<CommandEvent>> EventReceiver::try_recv() {
  std::unique_lock lock(channel_->mutex);
  if (!channel_->events.empty()) return channel_->take(lock);
  if (channel_->closed) return std::optional<CommandEvent>();
  return std::nullopt;
}

// ---------------------------------------------------------------- child handle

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
  if (child_->stdin_fd >= 0) {
    ::close(child_->stdin_fd);
    child_->stdin_fd = -1;
  }
}

pid_t ChildHandle::pid() const { return child_->pid; }

Result<void> ChildHandle::kill() {
  std::lock_guard lock(child_->mutex);
  // Once reaped, the exit waiter has already ended the group.
  if (child_->reaped) return {};
  // The unreaped leader keeps the group's id ours, so the whole group is meant.
  if (::kill(-child_->pid, SIGKILL) != 0) return fail(os_error_text(errno));
  return {};
}

// ---------------------------------------------------------------- spawning

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// One of the child's output pipes, read to its end; once `stop` is readable, only what the pipe
// already holds is still read.
class Stream {
 public:
  Stream(int fd, int stop) : fd_(fd), stop_(stop) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { ::close(fd_); }

  // Bytes read into `into`; 0 at the end.
  std::size_t read(char* into, std::size_t size) {
    for (;;) {
      pollfd ready[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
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
      ssize_t got = ::read(fd_, into, size);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
  }

 private:
  // What a pipe can hold, and then some: a writer outside the group cannot keep us here.
  static constexpr int kReadsAfterStop = 16;
  int fd_;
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
    }
    child.reaped = true;
    if (!child.streams_done.wait_for(lock, kStreamsGrace, [&] { return child.open_streams == 0; })) {
      std::uint64_t one = 1;
      (void)!::write(child.stop_reading, &one, sizeof one);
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

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& added,
                                           const std::vector<std::string>& removed) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    std::string_view key = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& [name, value] : added) replaced = replaced || name == key;
    for (const auto& name : removed) replaced = replaced || name == key;
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Forks every child on one thread that lives as long as the process: a child's parent-death
// signal fires when the thread that forked it ends, not when the process does, so no thread that
// may end earlier (a runtime worker, a caller's own thread) may be its parent.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  // Runs `job` on the spawner thread; answers its result, or -EAGAIN when it could not run.
  int run(std::function<int()> job) {
    std::packaged_task<int()> task(std::move(job));
    std::future<int> result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return -EAGAIN;  // the process is ending
    }
  }

 private:
  Spawner()
      : thread_([this] {
          pthread_setname_np(pthread_self(), kSpawnerThreadName);
          loop();
        }) {}
  // At the process's end: the thread ends, and with it every child it started.
  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      std::packaged_task<int()> task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<int()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// What the forked child needs, prepared before the fork: after it only async-signal-safe calls.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  int stdio[3];
  int status_fd;  // close-on-exec; receives errno when the child cannot exec
  pid_t parent;
};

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

// On the spawner thread: forks and execs; answers the pid, or -errno.
int fork_client(const ChildSetup& prepared) {
  Fd status_read, status_write;
  if (!make_pipe(status_read, status_write)) return -errno;
  ChildSetup setup = prepared;
  setup.status_fd = status_write.fd;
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
    got = ::read(status_read.fd, &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return pid;  // the exec closed the pipe
  ::waitpid(pid, nullptr, 0);
  return -failure;
}

// An argument or variable that would be cut short at a NUL: the client must not run with it.
std::optional<std::string> nul_in(const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& env) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return "argument " + std::to_string(i + 1) + " must not contain a NUL character";
    }
  }
  for (const auto& [name, value] : env) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return "the environment variable " + name.substr(0, name.find('\0')) + " must not contain a NUL character";
    }
  }
  return std::nullopt;
}

}  // namespace

SidecarCommand::SidecarCommand(std::filesystem::path program) : program_(std::move(program)) {}

SidecarCommand& SidecarCommand::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

SidecarCommand& SidecarCommand::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

SidecarCommand& SidecarCommand::env(std::string key, std::string value) {
  for (auto& [name, existing] : env_) {
    if (name == key) {
      existing = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}

SidecarCommand& SidecarCommand::env_remove(std::string key) {
  std::erase_if(env_, [&](const auto& entry) { return entry.first == key; });
  env_removed_.push_back(std::move(key));
  return *this;
}

Result<Spawned> SidecarCommand::spawn() const {
  if (std::optional<std::string> refused = nul_in(args_, env_)) return fail(*refused);
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return fail(os_error_text(errno));
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(program_.string());
  argv_texts.insert(argv_texts.end(), args_.begin(), args_.end());
  std::vector<std::string> env_texts = child_environment(env_, env_removed_);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  ChildSetup setup{argv_texts[0].c_str(), argv.data(), envp.data(), {in_read.fd, out_write.fd, err_write.fd}, -1,
                   ::getpid()};
  int spawned = -EAGAIN;
  try {
    spawned = Spawner::instance().run([&setup] { return fork_client(setup); });
  } catch (const std::system_error&) {
    // No spawner thread: reported below like a failed fork.
  }
  if (spawned < 0) return fail(os_error_text(-spawned));
  pid_t pid = spawned;

  in_read.reset();
  out_write.reset();
  err_write.reset();

  auto channel = std::make_shared<detail::Channel>();
  auto child = std::make_shared<detail::Child>();
  child->pid = pid;
  child->stdin_fd = in_write.release();
  child->stop_reading = ::eventfd(0, EFD_CLOEXEC);
  // Made first: on a failure below its release tells the readers that nobody listens.
  EventReceiver receiver(channel);
  ChildHandle handle(child);

  auto start_reader = [&](Fd& fd, auto line_tag, const char* name) -> bool {
    using Line = decltype(line_tag);
    int raw = fd.fd;
    try {
      std::thread([raw, channel, child, name] {
        read_lines<Line>(raw, child->stop_reading, *channel, name);
        child->stream_ended();
      }).detach();
      fd.release();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  bool readers = child->stop_reading >= 0 && start_reader(out_read, StdoutLine{}, "standard output") &&
                 start_reader(err_read, StderrLine{}, "standard error");
  if (readers) {
    try {
      std::thread([child, channel] { wait_for_exit(*child, *channel); }).detach();
      return Spawned{std::move(receiver), std::move(handle)};
    } catch (const std::system_error&) {
    }
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  {
    std::lock_guard lock(child->mutex);
    child->reaped = true;
  }
  return fail("failed to start the threads that watch the child");
}

// ---------------------------------------------------------------- facility

Result<void> Sidecar::start(App& app) {
  Result<std::filesystem::path> dir = app.resource_dir();
  if (dir) {
    resource_dir_ = *dir;
  } else {
    resource_error_ = dir.error();
  }
  return {};
}

Result<SidecarCommand> Sidecar::command(const std::string& name) const {
  if (!resource_dir_) return fail(resource_error_);
  return SidecarCommand(*resource_dir_ / name);
}

}  // namespace tavlin_shell
