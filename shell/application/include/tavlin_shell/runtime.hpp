#pragma once
// The asynchronous runtime: one asio::io_context run by a pool of worker threads.
//
// Owned through std::shared_ptr so that a channel or a foreign thread can keep a weak reference
// and post safely after shutdown (the work is then dropped, never run).
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavlin_shell {

class Runtime {
  struct Key {
    explicit Key() = default;
  };

 public:
  Runtime(Key, std::size_t threads);  // use create()
  // Starts `threads` workers at once (at least one). Throws std::system_error when the system
  // cannot create one of them; none is left running then.
  static std::shared_ptr<Runtime> create(std::size_t threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // For timers, sockets and asio completions. Valid until the Runtime is destroyed.
  asio::io_context& context() { return context_; }

  // Any thread: runs `task` on a worker. After shutdown() the task is dropped.
  void spawn(std::function<void()> task);

  // Stops the workers and joins them; pending work is dropped. Call from outside the pool.
  void shutdown();

  bool on_worker_thread() const;

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace tavlin_shell
