#pragma once
// The thread that forks every sidecar child. It runs while a child it forked is alive or a start
// waits, and ends when it has nothing left to do; the next start makes a new one.
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "tavlin_shell/sidecar.hpp"

namespace tavlin_shell::detail {

// A child's parent-death signal fires when the thread that forked it ends, not when the process
// does, so no thread that may end earlier (a runtime worker, a caller's own thread) may be its
// parent, and this one stays as long as one of its children is unreaped.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  // Runs `job` on the spawner thread; answers its result (a pid when positive, which counts as a
  // live child until child_reaped), or -EAGAIN when it could not run.
  int run(std::function<int()> job) {
    Job queued{std::move(job), {}};
    std::future<int> result = queued.result.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return -EAGAIN;
      if (!running_) {
        // The last thread has left its loop and takes the lock no more.
        if (thread_.joinable()) thread_.join();
        try {
          thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), kSpawnerThreadName);
            loop();
          });
        } catch (const std::system_error& e) {
          return -e.code().value();
        }
        running_ = true;
      }
      jobs_.push_back(std::move(queued));
    }
    wake_.notify_one();
    try {
      return result.get();
    } catch (const std::future_error&) {
      return -EAGAIN;  // the process is ending
    }
  }

  // Any thread: a child this thread forked has been reaped.
  // The exit waiters are detached: notified under the lock, so that the process's end, which
  // takes the lock before it destroys the condition, never meets a waiter still signalling it.
  void child_reaped() {
    std::lock_guard lock(mutex_);
    --live_children_;
    wake_.notify_one();
  }

 private:
  struct Job {
    std::function<int()> work;
    std::promise<int> result;
  };

  Spawner() = default;
  // At the process's end: the thread ends, and with it every child it started.
  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || live_children_ == 0; });
      if (stopping_ || jobs_.empty()) {
        running_ = false;
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      int answer = job.work();
      lock.lock();
      // Counted before the caller hears of it, so its exit waiter cannot report it reaped first.
      if (answer > 0) ++live_children_;
      job.result.set_value(answer);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;        // guarded by mutex_, as is everything below
  int live_children_ = 0;       // forked by this thread and not reaped yet
  bool running_ = false;        // a thread is in loop() or about to enter it
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tavlin_shell::detail
