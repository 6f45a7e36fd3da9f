#pragma once
// The sidecar's event channel: a bounded queue between a child's watching threads (senders) and
// its one reader (EventReceiver), who takes events directly or through the runtime.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tavlin_shell/contained.hpp"
#include "tavlin_shell/runtime.hpp"
#include "tavlin_shell/sidecar.hpp"

namespace tavlin_shell::detail {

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
    detail::run_contained("passing a child's end to its reader",
                          [&] { post(runtime, std::move(handler), std::nullopt); });
  }
};

}  // namespace tavlin_shell::detail
