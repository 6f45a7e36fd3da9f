// The receiving end of the sidecar's event channel.
#include "sidecar_channel.hpp"

#include <utility>

namespace tavlin_shell {

EventReceiver::EventReceiver(std::shared_ptr<detail::Channel> channel) : channel_(std::move(channel)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;
// The old channel is moved into a temporary whose destructor marks it as unread, so its senders
// stop rather than block forever.
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    EventReceiver dropped(std::move(*this));
    channel_ = std::move(other.channel_);
  }
  return *this;
}

// Queued events are swapped out under the lock and destroyed after it is released. The
// notification wakes blocked senders, whose `send` then returns false.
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

// A queued event is posted at once. An empty, open channel keeps the handler for the next `send`
// or `close`. An empty, closed channel posts the handler with `nullopt`.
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

}  // namespace tavlin_shell
