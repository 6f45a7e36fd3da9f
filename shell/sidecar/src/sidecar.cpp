// The sidecar facility and its command: what to start, and starting it (pipes, the fork on the
// spawner thread, the watching threads).
#include "tavlin_shell/sidecar.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sidecar_channel.hpp"
#include "sidecar_child.hpp"
#include "sidecar_environment.hpp"
#include "sidecar_fork.hpp"
#include "sidecar_scope.hpp"
#include "sidecar_spawner.hpp"
#include "tavlin_base/fd.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/os_error.hpp"

namespace tavlin_shell {

using detail::ChildSetup;
using detail::Spawner;
using detail::child_environment;
using detail::fork_client;
using detail::nul_in;
using detail::pointers;
using tavlin_base::Fd;
using tavlin_base::make_pipe;

SidecarCommand::SidecarCommand(std::filesystem::path program) : program_(std::move(program)) {}

SidecarCommand& SidecarCommand::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

SidecarCommand& SidecarCommand::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

// Setting a key already added overwrites its value in place, so each key appears once and keeps
// its first position.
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

// Drops any value added for `key` and records it, so `child_environment` can leave it out of the
// inherited environment.
SidecarCommand& SidecarCommand::env_remove(std::string key) {
  std::erase_if(env_, [&](const auto& entry) { return entry.first == key; });
  env_removed_.push_back(std::move(key));
  return *this;
}

tavlin_base::Result<Spawned> SidecarCommand::spawn() const {
  // The NUL check comes before any pipe or fork, so a refused command leaves nothing open or
  // running.
  if (std::optional<std::string> refused = nul_in(args_, env_)) return tavlin_base::fail(*refused);
  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  if (!make_pipe(in_read, in_write) || !make_pipe(out_read, out_write) ||
      !make_pipe(err_read, err_write)) {
    return tavlin_base::fail(os_error_text(errno));
  }

  std::vector<std::string> argv_texts;
  argv_texts.push_back(program_.string());
  argv_texts.insert(argv_texts.end(), args_.begin(), args_.end());
  std::vector<std::string> env_texts = child_environment(env_, env_removed_);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  ChildSetup setup{argv_texts[0].c_str(), argv.data(), envp.data(), {in_read.get(), out_write.get(), err_write.get()}, -1,
                   ::getpid()};
  // Stays `-EAGAIN` when the spawner thread cannot be started, so that case is reported with the
  // same error text as a failed fork.
  int spawned = -EAGAIN;
  try {
    // `run` returns the new pid, or a negative errno, which is negated at the check below to get
    // the error text.
    spawned = Spawner::instance().run([&setup] { return fork_client(setup); });
  } catch (const std::system_error&) {
    // No spawner thread: reported below like a failed fork.
  }
  if (spawned < 0) return tavlin_base::fail(os_error_text(-spawned));
  pid_t pid = spawned;

  // The parent's copies of the child's ends must close. While `out_write` or `err_write` stays
  // open here, the readers never see the end of the stream. The child's standard input ends only
  // when the handle releases `in_write`.
  in_read.reset();
  out_write.reset();
  err_write.reset();

  auto channel = std::make_shared<detail::Channel>();
  auto child = std::make_shared<detail::Child>();
  child->pid = pid;
  child->stdin_fd = std::move(in_write);
  child->scope = detail::place_in_scope(pid);
  // Made first: on a failure below its release tells the readers that nobody listens.
  EventReceiver receiver(channel);
  ChildHandle handle(child);
  // On failure `watch` kills and reaps the child itself. Returning then destroys the receiver and
  // the handle, marking the channel unread and closing the child's input.
  if (!detail::watch(child, channel, out_read, err_read)) {
    return tavlin_base::fail("failed to start the threads that watch the child");
  }
  return Spawned{std::move(receiver), std::move(handle)};
}

// ---------------------------------------------------------------- facility

tavlin_base::Result<void> Sidecar::start(App& app) {
  // What a run killed outright left behind ends now rather than at the first start of a child.
  app.spawn([] { detail::end_left_scopes(); });
  // A missing resource directory does not fail startup; its error is kept and returned by each
  // later `command` call.
  tavlin_base::Result<std::filesystem::path> dir = app.resource_dir();
  if (dir) {
    resource_dir_ = *dir;
  } else {
    resource_error_ = dir.error();
  }
  return {};
}

tavlin_base::Result<SidecarCommand> Sidecar::command(const std::string& name) const {
  if (!resource_dir_) return tavlin_base::fail(resource_error_);
  return SidecarCommand(*resource_dir_ / name);
}

}  // namespace tavlin_shell
