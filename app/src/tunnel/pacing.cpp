/*
 * Paces events per kind. A kind's first value, or a value offered after the interval has run out,
 * is sent at once. Values offered sooner replace the held one and add to its merged count, and a
 * steady timer sends them when they come due. Held values go out in the order they were held. One
 * mutex guards every kind and the timer state, and send_ is called while that mutex is held.
 */
#include "tunnel/pacing.hpp"

#include <algorithm>
#include <utility>

namespace tavlin_desktop_lib::tunnel {

// The Key tag means a Coalescer can only be built here, so it always has a shared owner; arm's
// weak_from_this depends on that.
std::shared_ptr<Coalescer> Coalescer::create(asio::io_context& context, Clock::duration interval, Send send) {
  return std::make_shared<Coalescer>(Key{}, context, interval, std::move(send));
}

Coalescer::Coalescer(Key, asio::io_context& context, Clock::duration interval, Send send)
    : context_(context), interval_(interval), send_(std::move(send)) {}

void Coalescer::offer(const std::string& kind, tavlin_shell::Json value) {
  std::lock_guard lock(mutex_);
  Kind& k = kinds_[kind];
  Clock::time_point now = Clock::now();
  if (!k.sent || now - k.last_sent >= interval_) {
    // Whatever is held is older than this value: it goes first, whether due or not.
    std::size_t merged = k.held ? k.held->merged + 1 : 1;
    // This kind's held value is discarded in favour of the newer one, which carries the count: a
    // held value with merged 2 becomes a send with merged 3.
    k.held.reset();
    send_held([](const Kind&) { return true; });
    k.sent = true;
    k.last_sent = now;
    send_(Item{kind, std::move(value), merged});
    return;
  }
  std::size_t merged = k.held ? k.held->merged + 1 : 1;
  // next_order_ records when this latest value was held, and send_held sorts by that order.
  k.held = Held{std::move(value), merged, next_order_++};
  arm();
}

void Coalescer::flush() {
  std::lock_guard lock(mutex_);
  send_held([](const Kind&) { return true; });
}

// Held values are discarded unsent; a timer that is still armed later finds nothing due.
void Coalescer::drop() {
  std::lock_guard lock(mutex_);
  for (auto& [name, kind] : kinds_) kind.held.reset();
}

void Coalescer::send_held(const std::function<bool(const Kind&)>& which) {
  std::vector<std::pair<std::uint64_t, std::string>> due;
  for (auto& [name, kind] : kinds_) {
    if (kind.held && which(kind)) due.emplace_back(kind.held->order, name);
  }
  // Sorting by order sends kinds in the order their latest values were held.
  std::sort(due.begin(), due.end());
  Clock::time_point now = Clock::now();
  for (const auto& [order, name] : due) {
    Kind& kind = kinds_[name];
    Held held = std::move(*kind.held);
    kind.held.reset();
    kind.sent = true;
    kind.last_sent = now;
    send_(Item{name, std::move(held.value), held.merged});
  }
}

// The timer waits for the earliest kind that holds something to come due.
void Coalescer::arm() {
  std::optional<Clock::time_point> earliest;
  for (const auto& [name, kind] : kinds_) {
    if (!kind.held) continue;
    Clock::time_point due = kind.last_sent + interval_;
    if (!earliest || due < *earliest) earliest = due;
  }
  // The timer is not moved when it is already armed for the same or an earlier time; for example,
  // a wait armed for t+1s is kept when the new due time is t+2s.
  if (!earliest || (armed_for_ && *armed_for_ <= *earliest)) return;
  armed_for_ = earliest;
  if (!timer_) timer_.emplace(context_);
  // Setting a new expiry cancels any pending wait, whose handler then returns on the error.
  timer_->expires_at(*earliest);
  // Weak: a coalescer that is gone has nothing to send.
  timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void Coalescer::on_timer() {
  std::lock_guard lock(mutex_);
  // Cleared so that arm can set the next expiry.
  armed_for_.reset();
  Clock::time_point now = Clock::now();
  // Only kinds whose interval has run out are sent; the rest wait for the timer that arm sets
  // next.
  send_held([&](const Kind& kind) { return now - kind.last_sent >= interval_; });
  arm();
}

}  // namespace tavlin_desktop_lib::tunnel
