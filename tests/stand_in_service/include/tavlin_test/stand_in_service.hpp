#pragma once
// A stand-in for the account service: an HTTP server on 127.0.0.1 (port chosen by the OS) whose
// replies the test scripts per endpoint, and which records every request it receives.
//
// Threads: every member may be called from any thread. Each connection is served on its own
// thread, so requests that never get an answer do not hold up the others. Destruction (or stop)
// releases the handlers that wait, so it ends promptly.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlin_test {

struct Reply {
  explicit Reply(int status = 200, std::string body = {}) : status(status), body(std::move(body)) {}
  Reply& type(std::string value) { content_type = std::move(value); return *this; }
  Reply& header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); return *this; }
  Reply& after(std::chrono::milliseconds wait) { delay = wait; return *this; }
  Reply& hang() { never_answer = true; return *this; }

  int status = 200;
  std::string body;  // any bytes
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added to the reply
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool never_answer = false;           // hold the request until the service stops
};

struct ReceivedRequest {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as written
  std::string body;

  // The value of the first header `name` (case-insensitive), or nothing.
  const std::string* header(std::string_view name) const;
};

class StandInService {
 public:
  StandInService();  // listening when it returns
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT"
  std::string base_url() const;

  // The replies of METHOD PATH, in order; the last one repeats. Unscripted endpoints answer 404
  // with an empty body. Replaces an earlier script of the endpoint and restarts its sequence.
  void script(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // A whole script as JSON: {"METHOD PATH": [reply, ...], ...}; a reply is an object with
  // "status" (200), "body" (a string is sent as it is, any other value as compact JSON; absent:
  // empty), "content_type", "headers" ({"name": "value"}), "delay_ms" and "never_answer". Throws on a malformed script.
  void script_json(const nlohmann::json& script);

  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests(std::string_view path) const;
  // Waits until at least `count` requests have arrived; false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Called on the connection's thread with each request as it arrives, before it is answered.
  void on_request(std::function<void(const ReceivedRequest&)> observer);

  // Releases waiting handlers and stops listening. Idempotent.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavlin_test
