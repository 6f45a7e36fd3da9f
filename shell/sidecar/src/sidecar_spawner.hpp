#pragma once
// The one thread that forks every sidecar child, for the life of the process.
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tavlin_shell/sidecar.hpp"

namespace tavlin_shell::detail {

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

}  // namespace tavlin_shell::detail
