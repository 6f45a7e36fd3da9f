/*
 * Keeps subscriptions per event name under one mutex: listen hands out increasing ids, unlisten
 * removes by id, and deliveries copies an event's listeners to build their messages.
 */
#include "tavlin_shell/platform/events.hpp"

#include <algorithm>

namespace tavlin_shell::platform {

std::uint64_t EventListeners::listen(std::string window, std::string event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  // One counter serves all events, so listening to event a and then to event b answers 1 and then
  // 2.
  std::uint64_t id = next_id_++;
  by_event_[std::move(event)].push_back({std::move(window), handler, id});
  return id;
}

void EventListeners::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = by_event_.find(event);
  if (found == by_event_.end()) return;
  std::erase_if(found->second, [id](const Listener& l) { return l.id == id; });
  // An event whose last subscription ends is removed, so listened answers false for it again.
  if (found->second.empty()) by_event_.erase(found);
}

bool EventListeners::listened(std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto found = by_event_.find(event);
  return found != by_event_.end() && !found->second.empty();
}

std::vector<EventListeners::Delivery> EventListeners::deliveries(const std::string& event, const Json& payload) const {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    auto found = by_event_.find(event);
    if (found == by_event_.end()) return {};
    // The listeners are copied under the lock and the messages are built after it, so copying the
    // payload does not hold the mutex.
    listeners = found->second;
  }
  std::vector<Delivery> out;
  out.reserve(listeners.size());
  for (Listener& l : listeners) {
    out.push_back({std::move(l.window), l.handler, Json{{"event", event}, {"id", l.id}, {"payload", payload}}});
  }
  return out;
}

}  // namespace tavlin_shell::platform
