#pragma once
// The HTTPS client: libcurl's multi interface driven by an asio::io_context, so a request that
// never answers holds a socket and a timer, never a thread.
//
// Threads: Client is a cheap handle that any thread may copy and use. Completions run on the
// io_context the client was created with, never inside send(). All clients of one io_context
// share one connection pool (two lanes of it: polls, and the rest), so a peer that never answers
// holds one socket per request, at most Limits::connections_per_host of them at a time in each
// lane, and only until the call's deadline or the stall time-out.
// Lifetime: when the io_context is destroyed, requests still running are dropped without
// completing; a Client must not send after its io_context has been destroyed.
// Memory: a reply body is kept up to its request's body_limit (4 MiB unless the request says
// otherwise), or streamed piece by piece into the request's sink, so no reply can fill memory.
// Logging: records go to targets under kLogTarget and never carry header values or bodies.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "tavlin_base/result.hpp"

namespace tavlin_shell::http {

inline constexpr const char* kLogTarget = "tavlin_shell::http";

// The beginnings of the client's error texts.
inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kRedirectError = "error following redirect";
inline constexpr std::string_view kBodyError = "request or response body error";
inline constexpr std::string_view kDecodeError = "error decoding response body";

struct Header {
  Header(std::string name, std::string value, bool sensitive = false)
      : name(std::move(name)), value(std::move(value)), sensitive(sensitive) {}
  std::string name;
  std::string value;
  bool sensitive = false;  // a credential: never logged
};

// The longest reply body a request keeps unless it says otherwise: far beyond any reply of the
// account service, far below what would strain memory.
inline constexpr std::uint64_t kDefaultBodyLimit = 4 * 1024 * 1024;

// Takes a successful (2xx) reply's body as it arrives, instead of Response::body: for a download
// that is written to disk. Runs on the client's strand, in order, so each call must be short.
struct BodySink {
  // Once, before the first piece (at the end for an empty body): the announced length, if any.
  std::function<void(std::optional<std::uint64_t> length)> on_start;
  // Each piece; a failure ends the transfer, and its text becomes Response::body_error.
  std::function<tavlin_base::Result<void>(std::string_view piece)> on_piece;
};

struct Request {
  Request(std::string method, std::string url, std::vector<Header> headers = {},
          std::optional<std::string> body = std::nullopt)
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<Header> headers;  // sent as given; nothing else is added but what HTTP needs
  std::optional<std::string> body;  // POST without a body sends an empty one
  // A longer reply body is not read: the transfer ends at the first byte beyond it.
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Where a successful reply's body goes instead of Response::body; bodies of other statuses
  // are kept as usual. A request with a sink (a download) has no overall deadline: only the
  // stall time-out ends it.
  std::shared_ptr<BodySink> sink;
  // Sent again and again by a timer: it waits for connections in a lane of its own, so that polls
  // a hung service holds never queue a request the user asked for.
  bool poll = false;
};

struct Response {
  int status = 0;
  std::string body;  // every byte that arrived
  // Set when the status arrived but the body could not be read to its end: the error text.
  std::optional<std::string> body_error;
  // The body was longer than the request's body_limit; `body` is then empty and body_error set.
  bool too_large = false;
};

// Completion of a request: the response, or the error text when no status arrived.
using Completion = std::function<void(tavlin_base::Result<Response>)>;

// What a dead, silent or dripping peer may hold. A live service that sends a byte now and then
// is cut off only by the call deadline, and a download never. Sockets carry TCP keep-alive, so a
// peer that vanished is noticed too.
struct Limits {
  // No connection within this time: "error sending request".
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Nothing received for this long, from the start or since the last byte, the wait for a free
  // connection included: "error sending request" before the status, a body error after it.
  std::chrono::milliseconds stall_timeout = std::chrono::minutes(2);
  // The whole of a request without a sink, from its start to its last byte, however slowly the peer
  // keeps sending: "error sending request" when it is not done by then.
  std::chrono::milliseconds call_deadline = std::chrono::seconds(30);
  // Requests beyond this (in one lane) wait for a connection to the same host and port to free up.
  long connections_per_host = 32;
};

// The limits of the connection pool of `io`, for requests started after the call.
void set_limits(asio::io_context& io, const Limits& limits);

class Client {
 public:
  // A client with default settings: no user agent, no default header, proxies as the environment
  // sets them, the pool's limits. Fails with a text beginning "builder error".
  static tavlin_base::Result<Client> create(asio::io_context& io);

  // Any thread. `done` runs once on the io_context. A request whose header names or values
  // could not be sent as given (a line break, a NUL, another control character) fails with
  // "builder error" before anything is sent. A request other than GET is never sent twice: when
  // a reused connection fails before any reply, the request fails instead of being repeated.
  void send(Request request, Completion done) const;

  struct Pool;

 private:
  Client(std::shared_ptr<Pool> pool, std::shared_ptr<Pool> polls) : pool_(std::move(pool)), polls_(std::move(polls)) {}
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<Pool> polls_;  // for requests marked as polls
};

// Whether `value` can be sent as a header value as it is: no control character but tab.
bool is_valid_header_value(std::string_view value);

// Whether `url` is a well-formed http or https address.
bool is_web_url(std::string_view url);

// The error text that carries the request URL: "<what> for url (<url>)".
std::string error_for_url(std::string_view what, std::string_view url);

// The reason phrase of a status code, or nothing for a code the client does not know.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; an unknown code gives "599 <unknown status code>".
std::string status_text(int status);
// 200 to 299.
inline bool is_success(int status) { return status >= 200 && status <= 299; }
// For 400 to 599: "HTTP status client error (404 Not Found) for url (URL)" and
// "HTTP status server error (...) for url (URL)".
std::string status_error(int status, std::string_view url);

}  // namespace tavlin_shell::http
