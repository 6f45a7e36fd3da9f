#pragma once
// The thread that forks every sidecar child. It runs while a child it forked is alive or a start
// waits, and ends when it has nothing left to do; the next start makes a new one.
#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
  struct Key {};

 public:
  // Never destroyed: the exit waiters are detached and may report a reaped child while the
  // process ends. The process's end ends the thread, and with it every child it started.
  static Spawner& instance() {
    static Spawner* const spawner = std::make_unique<Spawner>(Key{}).release();
    return *spawner;
  }
  explicit Spawner(Key) {}

  // Runs `job` on the spawner thread; answers its result (a pid when positive, which counts as a
  // live child until child_reaped), or minus the error that kept its thread from starting.
  int run(std::function<int()> job) {
    Job queued{std::move(job), {}};
    std::future<int> result = queued.result.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!running_) {
        // Detached: a thread that has left its loop touches nothing of this any more.
        try {
          std::thread([this] {
            pthread_setname_np(pthread_self(), kSpawnerThreadName);
            loop();
          }).detach();
        } catch (const std::system_error& e) {
          return -e.code().value();
        }
        running_ = true;
      }
      jobs_.push_back(std::move(queued));
    }
    wake_.notify_one();
    return result.get();
  }

  // Any thread: a child this thread forked has been reaped.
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

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !jobs_.empty() || live_children_ == 0; });
      if (jobs_.empty()) {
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
};

}  // namespace tavlin_shell::detail
