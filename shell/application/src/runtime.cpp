#include "tavlin_shell/runtime.hpp"

#include <asio/post.hpp>
#include <pthread.h>

#include <algorithm>
#include <string>

#include "tavlin_shell/contained.hpp"

namespace tavlin_shell {
namespace {
thread_local const Runtime* t_worker_of = nullptr;
}

std::shared_ptr<Runtime> Runtime::create(std::size_t threads) {
  return std::make_shared<Runtime>(Key{}, std::max<std::size_t>(threads, 1));
}

Runtime::Runtime(Key, std::size_t threads) : guard_(asio::make_work_guard(context_)) {
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this, i] {
        t_worker_of = this;
        // Named for top -H, gdb and the log (at most 15 characters).
        std::string name = "tavlin-worker-" + std::to_string(i + 1);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        // A task that throws is logged and the worker goes on with the next one.
        bool done = false;
        while (!done) {
          detail::run_contained("a runtime task", [&] {
            context_.run();
            done = true;
          });
        }
      });
    }
  } catch (...) {
    // No destructor runs for a half-made Runtime: the workers already started are joined here.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      asio::post(context_, std::move(task));
      return;
    }
  }
  // `task` is released here, outside the lock: it may own things whose release posts again.
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  guard_.reset();
  context_.stop();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

bool Runtime::on_worker_thread() const { return t_worker_of == this; }

}  // namespace tavlin_shell
