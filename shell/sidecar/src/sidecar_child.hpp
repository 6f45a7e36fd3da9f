#pragma once
// A started child as the sidecar keeps it (pid, process group, stdin, the watching threads'
// shared state), and the three threads that watch it: two stream readers and the exit waiter.
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "sidecar_channel.hpp"
#include "tavlin_base/fd.hpp"

namespace tavlin_shell::detail {

// The child leads a process group of its own (its pid is the group's id), so that whatever it
// starts is ended with it.
struct Child {
  pid_t pid = -1;
  std::mutex mutex;
  std::condition_variable streams_done;
  bool reaped = false;   // guarded by mutex: once set, the pid may belong to another process
  std::string scope;     // the unit holding the child and all it starts; "" without a manager
  bool scope_ended = false;  // guarded by mutex
  int open_streams = 2;  // guarded by mutex
  tavlin_base::Fd stdin_fd;  // guarded by mutex
  // Readable once the readers are to stop waiting for more: a process outside the group may
  // hold the pipes open for ever. Owned here, closed at the end.
  tavlin_base::Fd stop_reading;

  // Under mutex: ends the scope once.
  void end_scope_locked();

  void stream_ended() {
    {
      std::lock_guard lock(mutex);
      --open_streams;
    }
    streams_done.notify_all();
  }
};

// Starts the readers of `out` and `err` and the exit waiter, which take the descriptors over.
// False when a thread cannot be started; the child is then killed and reaped.
bool watch(const std::shared_ptr<Child>& child, const std::shared_ptr<Channel>& channel, tavlin_base::Fd& out,
           tavlin_base::Fd& err);

}  // namespace tavlin_shell::detail
