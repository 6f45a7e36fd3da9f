#pragma once
// The sidecar facility: starts a program shipped beside the executable (in the resource
// directory) and reports its output and end on a channel: a short queue of events.
//
// Per child, three threads feed the channel: standard output lines, standard error lines and the
// exit waiter. Each waits while the channel is full (a few events). Terminated comes after both
// streams ended and is always the last event; then the channel reports itself closed. The exit
// waiter reaps the child, so no zombie stays behind. Dropping the receiver does not stop the
// child: its output is then read and discarded. A child never outlives this process.
//
// The child leads a process group of its own and is a subreaper: a helper that leaves the group
// (setsid, job control) and loses its parent is handed to the child, not to the session. A kill
// ends the child's whole tree and its group (helpers it started, or the real program under a
// wrapper script); the child's own end ends what is left of its group. Once the group has ended,
// the streams are read only for what they already hold, so a process outside it cannot delay
// Terminated. When this process dies without running any code of ours (SIGKILL, a crash), the
// child itself is ended by its parent-death signal, but the rest of its tree is not.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavlin_shell/facility.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell {

class Runtime;

// The longest line delivered: a longer one arrives cut to this length, without its line end, and
// the rest of it is dropped (one log line says so).
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// The names of the sidecar's threads, as top -H and gdb show them: the one that starts every
// child (it stays while a child it started is alive), and each child's two readers and exit waiter.
inline constexpr const char* kSpawnerThreadName = "sidecar-fork";
inline constexpr const char* kStdoutThreadName = "client-stdout";
inline constexpr const char* kStderrThreadName = "client-stderr";
inline constexpr const char* kExitThreadName = "client-exit";

struct StdoutLine {
  std::string bytes;  // the line with its line end (the last line of a stream may lack one)
};
struct StderrLine {
  std::string bytes;
};
struct CommandError {
  std::string text;  // waiting for the child failed; comes in place of Terminated
};
struct Terminated {
  std::optional<int> code;    // exit status when the child exited
  std::optional<int> signal;  // signal number when a signal ended it
};
using CommandEvent = std::variant<StdoutLine, StderrLine, CommandError, Terminated>;

namespace detail {
struct Channel;
struct Child;
}  // namespace detail

// The receiving end of a child's channel. Move-only; owned by one reader.
class EventReceiver {
 public:
  using Handler = std::function<void(std::optional<CommandEvent>)>;  // nullopt: channel closed

  explicit EventReceiver(std::shared_ptr<detail::Channel> channel);
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;
  ~EventReceiver();

  // Takes the next event: `handler` runs on `runtime` with it, once. Call again only after the
  // handler has run. When the runtime has shut down the handler is dropped.
  void async_recv(const std::shared_ptr<Runtime>& runtime, Handler handler);

  // Takes the next event if one is waiting, without blocking. Outer nullopt: nothing yet; inner
  // nullopt: the channel is closed.
  std::optional<std::optional<CommandEvent>> try_recv();

 private:
  std::shared_ptr<detail::Channel> channel_;
};

// The handle of a started child. Move-only. Releasing it closes the child's standard input and
// neither kills nor waits for it.
class ChildHandle {
 public:
  explicit ChildHandle(std::shared_ptr<detail::Child> child);
  ChildHandle(ChildHandle&&) noexcept;
  ChildHandle& operator=(ChildHandle&&) noexcept;
  ~ChildHandle();

  pid_t pid() const;
  // Sends SIGKILL to every process below the child, then to its process group, and does not
  // wait. A child that has already been reaped is left alone (its group was ended then).
  tavlin_base::Result<void> kill();

 private:
  std::shared_ptr<detail::Child> child_;
};

struct Spawned {
  EventReceiver events;
  ChildHandle child;
};

// A program to start: arguments in order and variables added to the inherited environment.
// The child inherits the working directory.
class SidecarCommand {
 public:
  explicit SidecarCommand(std::filesystem::path program);

  SidecarCommand& arg(std::string value);
  SidecarCommand& args(const std::vector<std::string>& values);
  SidecarCommand& env(std::string key, std::string value);
  // Leaves `key` out of the inherited environment (and drops an added value).
  SidecarCommand& env_remove(std::string key);

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& environment() const { return env_; }

  // Starts the program; fails with the operating system's text, or without starting anything
  // when an argument or variable holds a NUL character (it would reach the program cut short).
  // The program is killed (SIGKILL) when this process ends, however it ends.
  tavlin_base::Result<Spawned> spawn() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::vector<std::string> env_removed_;
};

class Sidecar : public Facility {
 public:
  tavlin_base::Result<void> start(App& app) override;
  // A command for the program `name` in the resource directory; fails when that is unknown.
  tavlin_base::Result<SidecarCommand> command(const std::string& name) const;

 private:
  std::optional<std::filesystem::path> resource_dir_;
  std::string resource_error_;
};

}  // namespace tavlin_shell
