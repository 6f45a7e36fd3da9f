#pragma once
// The account service client: the signed-in account, its tunnels and domains, and the API-key
// check. Every command sends one request and answers once, within the client's call deadline
// ("error sending request" after it). The clients of the application's runtime share one
// connection pool, so a service that hangs holds a bounded number of sockets, each for a bounded
// time (see tavlin_shell::http::Limits); the tunnel list, which the overview polls, has a lane of
// its own, so that polls a hung service holds never queue the user's sign-in.
//
// Threads: the commands may be called from any thread; they never block. Each answers through
// `done`, exactly once, on a runtime worker (or on the calling thread when no request is made).
// Nothing is logged and nothing is emitted.
#include <functional>
#include <string>

#include "tavlin_desktop_core/records.hpp"
#include "tavlin_shell/app.hpp"
#include "tavlin_shell/http.hpp"
#include "tavlin_shell/json.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib::tunnel {

inline constexpr const char* kDefaultApiBase = "https://api.tavlin.dev";

template <class T>
using Done = std::function<void(tavlin_base::Result<T>)>;

// TAVLIN_API_URL as set (untrimmed) when it is valid UTF-8 and not blank once trimmed; else the
// built-in default. Read on every call.
std::string api_base();

// An HTTPS client on the application's runtime (its shared pool), or the client's error text.
tavlin_base::Result<tavlin_shell::http::Client> http_client(tavlin_shell::App& app);

// GET {base}/api/me with the token: the account, "That API key was rejected." on 401,
// "Server returned <status>" on any other status outside 2xx, or the client's error text.
void fetch_me(tavlin_shell::App& app, const std::string& token, Done<tavlin_desktop_core::MeResponse> done);

// The commands. Success answers are the JSON values the page receives.
// The stored account ({"email",...}), or "Not signed in." without a request.
void current_account(tavlin_shell::App& app, Done<tavlin_shell::Json> done);
// Checks the trimmed key with the service and stores it only when the service accepted it.
void validate_and_store_api_key(tavlin_shell::App& app, const std::string& token, Done<tavlin_shell::Json> done);
// The account's tunnels as a JSON array.
void list_tunnels(tavlin_shell::App& app, Done<tavlin_shell::Json> done);
// The account's domains ({"apex","reserved_subdomains","custom_domains"}).
void list_domains(tavlin_shell::App& app, Done<tavlin_shell::Json> done);

}  // namespace tavlin_desktop_lib::tunnel
