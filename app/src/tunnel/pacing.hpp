#pragma once
// Bounding what a flooding client makes of its lines: of each kind (a page event, a notification's
// title) the first goes out at once and the rest of a burst are held, the latest replacing the one
// before; what is held goes out once the kind's interval has passed since it last went out. So a
// kind goes out at most about once per interval, and the last of a burst always goes out.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlin_shell/json.hpp"

namespace tavlin_desktop_lib::tunnel {

class Coalescer : public std::enable_shared_from_this<Coalescer> {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;
  struct Item {
    std::string kind;
    tavlin_shell::Json value;
    std::size_t merged = 1;  // how many offers this one stands for (itself and those it replaced)
  };
  // Runs under the coalescer's lock, one kind's item at a time, in the order the items were
  // offered; it must not offer again.
  using Send = std::function<void(Item)>;

  static std::shared_ptr<Coalescer> create(asio::io_context& context, Clock::duration interval, Send send);
  Coalescer(Key, asio::io_context& context, Clock::duration interval, Send send);

  // Any thread: sends `value` now if its kind is due, after whatever is held of the other kinds
  // (so that no older value ever arrives after it); holds it otherwise.
  void offer(const std::string& kind, tavlin_shell::Json value);
  // Any thread: sends what is held now.
  void flush();
  // Any thread: forgets what is held; later offers start afresh.
  void drop();

 private:
  struct Held {
    tavlin_shell::Json value;
    std::size_t merged = 0;
    std::uint64_t order = 0;
  };
  struct Kind {
    Clock::time_point last_sent{};
    bool sent = false;
    std::optional<Held> held;
  };

  // Under the lock.
  void send_held(const std::function<bool(const Kind&)>& which);
  void arm();
  void on_timer();

  asio::io_context& context_;
  // Made at the first hold: the timer's first use gives the runtime its reactor (descriptors of
  // its own), which a client that never floods does not need.
  std::optional<asio::steady_timer> timer_;  // guarded by mutex_
  Clock::duration interval_;
  Send send_;
  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;  // guarded by mutex_, as is everything below
  std::uint64_t next_order_ = 0;
  std::optional<Clock::time_point> armed_for_;
};

}  // namespace tavlin_desktop_lib::tunnel
