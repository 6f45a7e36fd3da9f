/*
 * Implements the account commands as authorized GET requests against api_base(). fetch_me reads
 * /api/me and tells a 401 apart; current_account and validate_and_store_api_key are built on it.
 * list_tunnels and list_domains go through fetch_resource, which loads the stored token, sends the
 * request and maps the parsed record to JSON. Every reply is checked in the same order: transport
 * error, status, oversized body, body error, then decoding.
 */
#include "tunnel/account.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "tavlin_desktop_core/text.hpp"
#include "token/token.hpp"

namespace tavlin_desktop_lib::tunnel {
namespace {

namespace http = tavlin_shell::http;
using tavlin_base::fail;
using tavlin_shell::Json;
using tavlin_base::Result;

constexpr const char* kNotSignedIn = "Not signed in.";
constexpr const char* kRejected = "That API key was rejected.";

// The path is appended to api_base(), which is read again on every call, so a changed
// TAVLIN_API_URL applies from the next request.
http::Request authorized_get(const std::string& path, const std::string& token) {
  return http::Request("GET", api_base() + path,
                       {{"Authorization", "Bearer " + token, true}, {"Accept", "application/json"}});
}

std::string server_returned(int status) { return "Server returned " + http::status_text(status); }

// GET an account resource with the stored token; a 2xx body is read by `read` and answered as JSON.
template <class Record>
void fetch_resource(tavlin_shell::App& app, const std::string& path, bool poll,
                    tavlin_base::Result<Record> (*read)(std::string_view),
                    std::function<Json(Record)> answer, Done<Json> done) {
  // The token is loaded before any client is made, so "Not signed in." costs no request.
  std::optional<std::string> token = token::load_token(app);
  if (!token) return done(fail(kNotSignedIn));
  Result<http::Client> client = http_client(app);
  if (!client) return done(fail(client.error()));
  http::Request request = authorized_get(path, *token);
  // Marks the request for the client's polling lane, which keeps repeated polls apart from one-off
  // requests.
  request.poll = poll;
  client->send(std::move(request),
               [read, answer = std::move(answer), done = std::move(done)](Result<http::Response> reply) {
                 if (!reply) return done(fail(reply.error()));
                 // The status is checked before the size, so an error status is reported as such
                 // even when its body was too large.
                 if (!http::is_success(reply->status)) return done(fail(server_returned(reply->status)));
                 if (reply->too_large) return done(fail(std::string(http::kDecodeError)));
                 if (reply->body_error) return done(fail(*reply->body_error));
                 // The reader's own failure text is dropped; the page only ever sees the generic
                 // decode error.
                 auto record = read(reply->body);
                 if (!record) return done(fail(std::string(http::kDecodeError)));
                 done(answer(std::move(record).value()));
               });
}

}  // namespace

std::string api_base() {
  const char* value = std::getenv("TAVLIN_API_URL");
  if (value != nullptr) {
    std::string_view text(value);
    if (tavlin_desktop_core::is_valid_utf8(text) && !tavlin_desktop_core::trim(text).empty()) return std::string(text);
  }
  return kDefaultApiBase;
}

Result<http::Client> http_client(tavlin_shell::App& app) { return http::Client::create(app.runtime().context()); }

void fetch_me(tavlin_shell::App& app, const std::string& token, Done<tavlin_desktop_core::MeResponse> done) {
  Result<http::Client> client = http_client(app);
  if (!client) return done(fail(client.error()));
  client->send(authorized_get("/api/me", token), [done = std::move(done)](Result<http::Response> reply) {
    if (!reply) return done(fail(reply.error()));
    // A rejected key is told apart before anything else, the body unread.
    if (reply->status == 401) return done(fail(kRejected));
    // For example, a 403 answers "Server returned " followed by the status text; only 401 gets the
    // rejected-key message.
    if (!http::is_success(reply->status)) return done(fail(server_returned(reply->status)));
    if (reply->too_large) return done(fail(std::string(http::kDecodeError)));
    if (reply->body_error) return done(fail(*reply->body_error));
    auto me = tavlin_desktop_core::read_me_response(reply->body);
    if (!me) return done(fail(std::string(http::kDecodeError)));
    done(std::move(me).value());
  });
}

void current_account(tavlin_shell::App& app, Done<Json> done) {
  std::optional<std::string> token = token::load_token(app);
  if (!token) return done(fail(kNotSignedIn));
  fetch_me(app, *token, [done = std::move(done)](Result<tavlin_desktop_core::MeResponse> me) {
    if (!me) return done(fail(me.error()));
    done(Json(*me));
  });
}

void validate_and_store_api_key(tavlin_shell::App& app, const std::string& token, Done<Json> done) {
  // The key is trimmed once, and that same trimmed value is both sent for the check and stored.
  std::string key(tavlin_desktop_core::trim(token));
  if (key.empty()) return done(fail("Enter an API key."));
  // app is captured by reference, so it must outlive the request; key is captured by copy.
  fetch_me(app, key, [&app, key, done = std::move(done)](Result<tavlin_desktop_core::MeResponse> me) {
    if (!me) return done(fail(me.error()));
    // The key is stored only after the service accepted it; a storage failure reports its own
    // error even though the key was valid.
    Result<void> stored = token::store_token(app, key);
    if (!stored) return done(fail(stored.error()));
    done(Json(*me));
  });
}

void list_tunnels(tavlin_shell::App& app, Done<Json> done) {
  fetch_resource<tavlin_desktop_core::TunnelsResponse>(
      // The overview asks for the list every few seconds.
      app, "/api/tunnels", true, &tavlin_desktop_core::read_tunnels_response,
      [](tavlin_desktop_core::TunnelsResponse reply) { return Json(reply.tunnels); }, std::move(done));
}

// poll is false, so the domain list shares the ordinary lane with sign-in requests.
void list_domains(tavlin_shell::App& app, Done<Json> done) {
  fetch_resource<tavlin_desktop_core::DomainsResponse>(
      app, "/api/domains", false, &tavlin_desktop_core::read_domains_response,
      [](tavlin_desktop_core::DomainsResponse reply) { return Json(reply); }, std::move(done));
}

}  // namespace tavlin_desktop_lib::tunnel
