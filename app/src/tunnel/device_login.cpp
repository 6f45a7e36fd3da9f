/*
 * Runs the device-code login as a Flow object that owns itself through the shared_ptrs its pending
 * callbacks hold. login creates the client and the Flow, and begin posts the start request.
 * started validates the reply, emits the prompt, opens the page and sets the interval and
 * deadline. The wait, poll and polled steps then repeat until a token arrives, a terminal error
 * comes back or the deadline passes. The strict readers parse both replies, and runtime_clock
 * supplies the sleeps.
 */
#include "tunnel/device_login.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <asio/steady_timer.hpp>

#include "tavlin_desktop_core/record_reading.hpp"
#include "tavlin_desktop_core/text.hpp"
#include "tavlin_shell/http.hpp"
#include "tavlin_shell/log.hpp"
#include "token/token.hpp"
#include "tunnel/tunnel.hpp"
#include "tunnel/web_page.hpp"

namespace tavlin_desktop_lib::tunnel {
namespace {

namespace core = tavlin_desktop_core;
namespace http = tavlin_shell::http;
using Clock = std::chrono::steady_clock;
using tavlin_base::assign;
using tavlin_base::fail;
using tavlin_shell::Json;
using tavlin_base::Result;

// The order here is the index order used by the switch in read_device_start; reordering the names
// would put values into the wrong fields.
constexpr std::array<std::string_view, 5> kStartFields{"device_code", "user_code", "verification_url", "interval",
                                                       "expires_in"};
// Index 0 fills access_token and any other index fills error, so these two must stay in this
// order.
constexpr std::array<std::string_view, 2> kTokenFields{"access_token", "error"};
constexpr const char* kNotAWebPage = "The login page address is not an http or https address.";

// Longest span the clock's duration can hold, in whole seconds: intervals and deadlines stop
// growing there instead of overflowing.
const std::uint64_t kMaxSeconds =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count());

// Only an Unsigned node is accepted, so a negative or fractional interval or expires_in fails the
// whole read.
Result<std::uint64_t> read_u64(const core::JsonNode& node) {
  if (node.kind != core::JsonNode::Kind::Unsigned) return fail("expected an unsigned 64-bit integer");
  return node.unsigned_integer;
}

// room is the number of whole seconds left before the clock's maximum; any span at least that long
// returns the maximum instead of overflowing the addition.
Clock::time_point deadline_after(Clock::time_point now, std::uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Must be created with make_shared before begin is called, because every step calls
// shared_from_this.
class Flow : public std::enable_shared_from_this<Flow> {
 public:
  Flow(tavlin_shell::App& app, LoginClock clock, http::Client client, std::string base, Done<Json> done)
      : app_(app), clock_(std::move(clock)), client_(std::move(client)), base_(std::move(base)), done_(std::move(done)) {}

  void begin() {
    // url is kept so that a status error can name the address it came from.
    std::string url = base_ + "/api/cli/device/start";
    client_.send(http::Request("POST", url, {{"Accept", "application/json"}}),
                 [self = shared_from_this(), url](Result<http::Response> reply) { self->started(url, std::move(reply)); });
  }

 private:
  void started(const std::string& url, Result<http::Response> reply) {
    if (!reply) return finish(fail(reply.error()));
    // Only 4xx and 5xx replies fail here; a body with any other status is still parsed.
    if (reply->status >= 400 && reply->status <= 599) return finish(fail(http::status_error(reply->status, url)));
    if (reply->body_error) return finish(fail(*reply->body_error));
    auto start = read_device_start(reply->body);
    if (!start) return finish(fail(std::string(http::kDecodeError)));
    start_ = std::move(start).value();
    // The address goes to the desktop's default handler, which would open a file or run any
    // other scheme just as readily.
    if (!http::is_web_url(start_.verification_url)) return finish(fail(kNotAWebPage));

    app_.emit("tavlin://login-prompt", Json(start_));
    // The flow goes on either way: the user can still open the page from the prompt.
    if (Result<void> opened = open_web_page(app_, start_.verification_url); !opened)
      tavlin_shell::log::warn(kLogTarget, "failed to open the login page: " + opened.error());

    // An interval of 0 becomes 1 second; the upper bound keeps the signed cast in wait in range.
    interval_ = std::clamp<std::uint64_t>(start_.interval, 1, kMaxSeconds);
    // Short lifetimes are raised to 60 seconds; for example, expires_in 10 still allows a
    // 60-second window.
    deadline_ = deadline_after(clock_.now(), std::max<std::uint64_t>(start_.expires_in, 60));
    wait();
  }

  void wait() {
    // The deadline is tested only before sleeping, so the last token request can go out up to one
    // interval after it.
    if (clock_.now() >= deadline_) return finish(fail("Login timed out - try again."));
    clock_.sleep(std::chrono::seconds(static_cast<std::int64_t>(interval_)),
                 [self = shared_from_this()] { self->poll(); });
  }

  void poll() {
    Json body = {{"device_code", start_.device_code}};
    client_.send(http::Request("POST", base_ + "/api/cli/device/token", {{"content-type", "application/json"}},
                               core::compact_json(body)),
                 [self = shared_from_this()](Result<http::Response> reply) { self->polled(std::move(reply)); });
  }

  void polled(Result<http::Response> reply) {
    // The status is not looked at: the body says how the login stands.
    if (!reply) return finish(fail(reply.error()));
    if (reply->body_error) return finish(fail(*reply->body_error));
    auto token = read_device_token(reply->body);
    if (!token) return finish(fail(std::string(http::kDecodeError)));
    // A token takes precedence over an error when a reply carries both.
    if (token->access_token) {
      // Stored, it would be sent in every later request's Authorization header.
      if (!http::is_valid_header_value(*token->access_token)) return finish(fail(std::string(http::kBuilderError)));
      return store(*token->access_token);
    }
    const std::optional<std::string>& error = token->error;
    // slow_down adds 5 seconds and saturates at kMaxSeconds, so an interval of 5 becomes 10. An
    // absent or unknown error keeps polling at the same interval.
    if (error == "slow_down") {
      interval_ = interval_ > kMaxSeconds - 5 ? kMaxSeconds : interval_ + 5;
    } else if (error == "expired_token") {
      return finish(fail("Login code expired - try again."));
    } else if (error == "access_denied") {
      return finish(fail("Login was denied."));
    }
    wait();
  }

  void store(const std::string& access_token) {
    Result<void> stored = token::store_token(app_, access_token);
    if (!stored) return finish(fail(stored.error()));
    app_.emit("tavlin://logged-in", nullptr);
    finish(Json(nullptr));
  }

  // No further callback is scheduled after done runs, so the Flow is freed once the callback
  // running this step returns.
  void finish(Result<Json> answer) { done_(std::move(answer)); }

  tavlin_shell::App& app_;
  LoginClock clock_;
  http::Client client_;  // one client for the whole flow
  std::string base_;
  Done<Json> done_;
  // Kept for its device_code, which every token request sends.
  DeviceStart start_;
  std::uint64_t interval_ = 1;
  Clock::time_point deadline_;
};

}  // namespace

Result<DeviceStart> read_device_start(std::string_view body) {
  auto node = core::parse_reply_body(body);
  if (!node) return fail(node.error());
  DeviceStart out;
  Result<void> read = core::read_record_fields(
      *node, core::RecordShape{"DeviceStart", kStartFields, 5, 5},
      [&out](std::size_t index, const core::JsonNode& value) -> Result<void> {
        switch (index) {
          case 0: return assign(out.device_code, core::read_text(value));
          case 1: return assign(out.user_code, core::read_text(value));
          case 2: return assign(out.verification_url, core::read_text(value));
          case 3: return assign(out.interval, read_u64(value));
          default: return assign(out.expires_in, read_u64(value));
        }
      });
  if (!read) return fail(read.error());
  return out;
}

Result<DeviceToken> read_device_token(std::string_view body) {
  auto node = core::parse_reply_body(body);
  if (!node) return fail(node.error());
  DeviceToken out;
  Result<void> read = core::read_record_fields(
      *node, core::RecordShape{"DeviceToken", kTokenFields, 0, 2},
      [&out](std::size_t index, const core::JsonNode& value) -> Result<void> {
        // Both fields are optional text, so an empty object reads as a DeviceToken with neither
        // field set.
        return assign(index == 0 ? out.access_token : out.error, core::read_optional_text(value));
      });
  if (!read) return fail(read.error());
  return out;
}

void to_json(Json& out, const DeviceStart& value) {
  out = Json::object();
  out["device_code"] = value.device_code;
  out["user_code"] = value.user_code;
  out["verification_url"] = value.verification_url;
  out["interval"] = value.interval;
  out["expires_in"] = value.expires_in;
}

LoginClock runtime_clock(tavlin_shell::App& app) {
  // Held weakly, so a pending sleep does not keep the runtime alive. Once the runtime is gone,
  // sleep returns without calling wake, and the flow stops where it is.
  std::weak_ptr<tavlin_shell::Runtime> runtime = app.runtime_handle();
  return LoginClock{
      [] { return Clock::now(); },
      [runtime](std::chrono::seconds duration, std::function<void()> wake) {
        auto live = runtime.lock();
        if (!live) return;
        // The timer captures itself in its own handler, so it lives until it fires. A wait that
        // ends with an error does not call wake.
        auto timer = std::make_shared<asio::steady_timer>(live->context(), duration);
        timer->async_wait([timer, wake = std::move(wake)](const asio::error_code& error) {
          if (!error) wake();
        });
      }};
}

void login(tavlin_shell::App& app, Done<Json> done) { login(app, runtime_clock(app), std::move(done)); }

void login(tavlin_shell::App& app, LoginClock clock, Done<Json> done) {
  // The base is read once, so every request in one flow goes to the same service.
  std::string base = api_base();
  Result<http::Client> client = http_client(app);
  // When no client can be made, done runs on the calling thread and no request is sent.
  if (!client) return done(fail(client.error()));
  auto flow = std::make_shared<Flow>(app, std::move(clock), std::move(client).value(), std::move(base), std::move(done));
  flow->begin();
}

}  // namespace tavlin_desktop_lib::tunnel
