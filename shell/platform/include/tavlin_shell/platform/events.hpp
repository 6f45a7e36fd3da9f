#pragma once
// The page's event subscriptions (`plugin:event|listen`): for each event name, the windows and
// callback numbers that a backend's Events delivers it to.
//
// Threads: any thread (the map is locked).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/facility.hpp"
#include "tavlin_shell/json.hpp"

namespace tavlin_shell::platform {

struct Listener {
  std::string window;       // the subscribing window's label
  std::uint64_t handler = 0;  // the page's callback number
  std::uint64_t id = 0;       // the subscription's id, answered to the page
};

class EventListeners : public Facility {
 public:
  // Answers the new subscription's id (1, 2, ... for the process).
  std::uint64_t listen(std::string window, std::string event, std::uint64_t handler);
  // Ends subscription `id` of `event`; an unknown one is ignored.
  void unlisten(std::string_view event, std::uint64_t id);
  // What each subscription of `event` receives, oldest first: {"event": event, "id": its id,
  // "payload": payload} for its window's callback.
  struct Delivery {
    std::string window;
    std::uint64_t handler = 0;
    Json message;
  };
  std::vector<Delivery> deliveries(const std::string& event, const Json& payload) const;
  // Whether any window listens to `event`.
  bool listened(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Listener>, std::less<>> by_event_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tavlin_shell::platform
