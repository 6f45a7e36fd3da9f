#pragma once
// The device login: asks the account service for a pair of codes, shows the user code to the page
// (`tavlin://login-prompt`), opens the verification page in the browser (an http or https address
// only), polls until a token arrives, stores it (one that could not be sent in a header is
// refused) and announces `tavlin://logged-in`.
//
// Threads: login may be called from any thread and never blocks; the flow sleeps on runtime
// timers and answers through `done`, once, on a runtime worker. Flows share nothing: two logins
// run side by side, and the last token stored wins. A flow cannot be cancelled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavlin_base/result.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/json.hpp"
#include "tunnel/account.hpp"

namespace tavlin_desktop_lib::tunnel {

// The start endpoint's reply, and the payload of `tavlin://login-prompt` as received.
struct DeviceStart {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint64_t interval = 0;    // seconds
  std::uint64_t expires_in = 0;  // seconds
  bool operator==(const DeviceStart&) const = default;
};

// The token endpoint's reply.
struct DeviceToken {
  std::optional<std::string> access_token;
  std::optional<std::string> error;
  bool operator==(const DeviceToken&) const = default;
};

// Strict readers of whole reply bodies (object or array form, undeclared keys skipped, a repeated
// key is an error, only whitespace after the value). The failure text is for logs only.
tavlin_base::Result<DeviceStart> read_device_start(std::string_view body);
tavlin_base::Result<DeviceToken> read_device_token(std::string_view body);
// {"device_code","user_code","verification_url","interval","expires_in"}
void to_json(tavlin_shell::Json& out, const DeviceStart& value);

// The flow's monotonic clock and its sleep (which must not block a thread: `wake` runs later,
// on the runtime).
struct LoginClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds duration, std::function<void()> wake)> sleep;
};
// The steady clock and the runtime's timers.
LoginClock runtime_clock(tavlin_shell::App& app);

// The `login` command: answers null once a token is stored, or the failure text.
void login(tavlin_shell::App& app, Done<tavlin_shell::Json> done);
void login(tavlin_shell::App& app, LoginClock clock, Done<tavlin_shell::Json> done);

}  // namespace tavlin_desktop_lib::tunnel
