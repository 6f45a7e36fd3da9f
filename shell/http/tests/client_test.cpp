/*
 * Tests that drive Client against a scripted HTTP service, raw socket peers and a closed port.
 * Each fixture owns a Runtime whose two threads run the io_context, so completions arrive on other
 * threads and are collected through promises. The tests check which headers go out, how bodies,
 * limits and sinks are handed back, which error string each failure maps to, redirects, which
 * methods may be repeated on a fresh connection, many concurrent requests, and that destroying an
 * io_context drops its pending calls without completing them.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <set>
#include <thread>

#include "tavlin_shell/http.hpp"
#include "tavlin_test/stand_in_service.hpp"
#include "tavlin_test/ports.hpp"
#include "tavlin_test/raw_peers.hpp"

namespace tavlin_shell::http {
namespace {

using namespace std::chrono_literals;
using tavlin_test::Reply;
using tavlin_test::StandInService;

// An io_context run by two threads for the test's lifetime.
class Runtime {
 public:
  // The work guard keeps run() from returning while no request is pending, and two threads let
  // handlers run concurrently.
  Runtime() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() { stop(); }
  // Safe to call twice: the destructor calls it again after an explicit stop, and joinable skips
  // threads already joined.
  void stop() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

tavlin_base::Result<Response> send_and_wait(const Client& client, Request request) {
  // The promise is shared so that the completion, which may run on either thread, keeps it alive.
  auto promise = std::make_shared<std::promise<tavlin_base::Result<Response>>>();
  auto future = promise->get_future();
  client.send(std::move(request), [promise](tavlin_base::Result<Response> result) { promise->set_value(std::move(result)); });
  // A completion that never comes fails the test after 30 s instead of hanging it.
  if (future.wait_for(30s) != std::future_status::ready) return tavlin_base::fail("test: no completion");
  return future.get();
}

std::set<std::string> header_names(const tavlin_test::ReceivedRequest& request) {
  std::set<std::string> names;
  // Names are lowercased because HTTP header names match case-insensitively.
  for (auto [name, value] : request.headers) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(name);
  }
  return names;
}

using tavlin_test::closed_port;

class HttpClientTest : public ::testing::Test {
 protected:
  Client client() {
    auto made = Client::create(runtime.io());
    EXPECT_TRUE(made.ok());
    return *made;
  }
  // Declared before runtime, so the runtime's threads are stopped before the service is destroyed.
  StandInService service;
  Runtime runtime;
};

// A GET carries only Host and the caller's headers. A POST without a body sends Content-Length 0
// and none of curl's Accept, Content-Type or Expect defaults. A lowercase "content-type" still
// counts as the caller's Content-Type.
TEST_F(HttpClientTest, SendsOnlyTheCallersHeaders) {
  service.script("GET", "/api/me", {Reply(200, R"({"email":"e"})")});
  service.script("POST", "/start", {Reply(200, "{}")});
  service.script("POST", "/poll", {Reply(200, "{}")});
  Client http = client();

  auto got = send_and_wait(http, {"GET", service.base_url() + "/api/me",
                                  {{"Authorization", "Bearer secret", true}, {"Accept", "application/json"}}});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"email":"e"})");

  ASSERT_TRUE(send_and_wait(http, {"POST", service.base_url() + "/start", {{"Accept", "application/json"}}})
                  .ok());
  ASSERT_TRUE(send_and_wait(http, {"POST", service.base_url() + "/poll", {{"content-type", "application/json"}},
                                   R"({"device_code":"d"})"})
                  .ok());

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(header_names(requests[0]), (std::set<std::string>{"host", "authorization", "accept"}));
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].method, "GET");

  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(header_names(requests[1]), (std::set<std::string>{"host", "accept", "content-length"}));
  EXPECT_EQ(*requests[1].header("Content-Length"), "0");
  EXPECT_EQ(requests[1].body, "");

  EXPECT_EQ(header_names(requests[2]), (std::set<std::string>{"host", "content-type", "content-length"}));
  EXPECT_EQ(*requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body, R"({"device_code":"d"})");
}

// Statuses other than success are responses, not errors; binary bytes such as NUL and 0xff come
// back unchanged, and a path the service was not given returns 404 with an empty body.
TEST_F(HttpClientTest, HandsOverStatusAndBodyBytesOfAnyReply) {
  const std::string binary("a\0b\xff\n", 5);
  service.script("GET", "/bin", {Reply(200, binary).type("application/octet-stream")});
  service.script("GET", "/missing", {Reply(404, "nope")});
  service.script("GET", "/empty", {Reply(500)});
  Client http = client();
  const std::tuple<std::string, int, std::string> cases[] = {
      {"/bin", 200, binary}, {"/missing", 404, "nope"}, {"/empty", 500, ""}, {"/unscripted", 404, ""}};
  for (const auto& [path, status, body] : cases) {
    auto got = send_and_wait(http, Request("GET", service.base_url() + path));
    ASSERT_TRUE(got.ok()) << path << ": " << got.error();
    EXPECT_EQ(got->status, status) << path;
    EXPECT_EQ(got->body, body) << path;
    EXPECT_FALSE(got->body_error) << path;
  }
}

// A body longer than the request's limit is not kept: the status still arrives, the body does not.
TEST_F(HttpClientTest, BodiesBeyondTheLimitAreNotRead) {
  // One byte over the default limit is too large, while exactly the limit is kept; at /small, 1001
  // bytes fail a limit of 1000 and pass a limit of 1001.
  const std::string big(kDefaultBodyLimit + 1, 'a');
  service.script("GET", "/big", {Reply(200, big)});
  service.script("GET", "/limit", {Reply(200, std::string(kDefaultBodyLimit, 'a'))});
  service.script("GET", "/small", {Reply(404, std::string(1001, 'b'))});
  struct Case {
    std::string path;
    std::uint64_t limit;
    int status;
    bool too_large;
  };
  const Case cases[] = {
      {"/big", kDefaultBodyLimit, 200, true},
      {"/limit", kDefaultBodyLimit, 200, false},
      {"/small", 1000, 404, true},
      {"/small", 1001, 404, false},
  };
  Client http = client();
  for (const Case& c : cases) {
    Request request("GET", service.base_url() + c.path);
    request.body_limit = c.limit;
    auto got = send_and_wait(http, request);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error();
    EXPECT_EQ(got->status, c.status) << c.path;
    EXPECT_EQ(got->too_large, c.too_large) << c.path << " " << c.limit;
    if (c.too_large) {
      EXPECT_TRUE(got->body.empty()) << c.path;
      // A body over the limit leaves the status intact and reports the generic body error.
      EXPECT_EQ(got->body_error, "request or response body error for url (" + request.url + ")");
    } else {
      EXPECT_EQ(got->body.size(), c.path == "/small" ? 1001 : kDefaultBodyLimit) << c.path;
    }
  }
}

// A successful body streams into the request's sink, in order and whole; other statuses keep
// theirs; the sink's failure and the limit end the transfer (the sink has had what came before).
TEST_F(HttpClientTest, SuccessfulBodiesStreamIntoASink) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Bytes follow i * 7, so a dropped or reordered piece breaks the comparison; 3 MiB and 17 bytes
  // takes many write callbacks.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  service.script("GET", "/big", {Reply(200, big)});
  service.script("GET", "/empty", {Reply(200)});
  service.script("GET", "/missing", {Reply(404, "nope")});
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool refuse;  // the sink fails at its first piece
    int status;
    std::string streamed;
    std::string kept;
    std::optional<std::string> body_error;
    bool too_large;
  };
  // A refusing sink ends the transfer with its own message as body_error and the status still 200.
  // A 1 MiB limit ends it as too_large, with the generic error and only a prefix of the body
  // streamed. The 404 body is kept, not streamed.
  const Case cases[] = {
      {"/big", kDefaultBodyLimit, false, 200, big, "", std::nullopt, false},
      {"/empty", kDefaultBodyLimit, false, 200, "", "", std::nullopt, false},
      {"/missing", kDefaultBodyLimit, false, 404, "", "nope", std::nullopt, false},
      {"/big", kDefaultBodyLimit, true, 200, "", "", "the disk is full", false},
      {"/big", 1024 * 1024, false, 200, "", "", "request or response body error for url (" + service.base_url() + "/big)",
       true},
  };
  Client http = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit) + (c.refuse ? " refused" : ""));
    std::string streamed;
    std::vector<std::optional<std::uint64_t>> starts;
    Request request("GET", service.base_url() + c.path);
    request.body_limit = c.limit;
    request.sink = std::make_shared<BodySink>(BodySink{
        [&starts](std::optional<std::uint64_t> length) { starts.push_back(length); },
        [&streamed, &c](std::string_view piece) -> tavlin_base::Result<void> {
          if (c.refuse) return tavlin_base::fail("the disk is full");
          streamed += piece;
          return {};
        }});
    auto got = send_and_wait(http, request);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, c.status);
    if (c.too_large) {
      EXPECT_LE(streamed.size(), c.limit);
      EXPECT_TRUE(big.starts_with(streamed));
    } else {
      EXPECT_TRUE(streamed == c.streamed) << streamed.size() << " bytes streamed";
    }
    EXPECT_EQ(got->body, c.kept);
    EXPECT_EQ(got->body_error, c.body_error);
    EXPECT_EQ(got->too_large, c.too_large);
    if (c.status == 200) {
      const std::uint64_t announced = c.path == "/big" ? big.size() : 0;
      // on_start must run exactly once per successful reply, with the announced length.
      EXPECT_EQ(starts, std::vector<std::optional<std::uint64_t>>{announced}) << "announced once";
    }
  }
}

TEST_F(HttpClientTest, FailuresBeforeAReply) {
  // Short time-outs let the peers that never answer fail within a second.
  set_limits(runtime.io(), {.connect_timeout = 300ms, .stall_timeout = 500ms});
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/me";
  service.script("GET", "/loop", {Reply(302).header("Location", "/loop")});
  const std::string loop = service.base_url() + "/loop";
  const std::string me = service.base_url() + "/api/me";
  tavlin_test::SilentPeer hung;
  const std::string hung_url = hung.base_url() + "/api/me";
  tavlin_test::SilentPeer full(0);
  full.fill();
  const std::string full_url = full.base_url() + "/api/me";
  auto with = [&me](std::string name, std::string value) {
    return Request("GET", me, {{std::move(name), std::move(value), true}});
  };
  // A closed port gives a send error. The /loop redirect fails after curl's redirect cap.
  // Non-URLs, ftp and a CR LF in the URL are builder errors that carry the URL. Bad header names
  // or values give the bare builder error. Peers that never answer end through the stall time-out
  // as send errors.
  const std::pair<Request, std::string> cases[] = {
      {Request("GET", refused), "error sending request for url (" + refused + ")"},
      {Request("GET", loop), "error following redirect for url (" + loop + ")"},
      {Request("GET", "not a url"), "builder error for url (not a url)"},
      {Request("GET", "ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)"},
      {Request("GET", me + "\r\nX-Injected: yes"), "builder error for url (" + me + "\r\nX-Injected: yes)"},
      // Header values and names that would be cut or split into further headers on the wire.
      {with("Authorization", "Bearer abc\r\nX-Injected: yes"), "builder error"},
      {with("Authorization", "Bearer abc\nX-Injected: yes"), "builder error"},
      {with("Authorization", std::string("Bearer tok\0en", 13)), "builder error"},
      {with("Authorization", "Bearer \x1b[2J\x7f"), "builder error"},
      {with("X-Injected: yes\r\nAccept", "v"), "builder error"},
      {with("", "v"), "builder error"},
      // A peer that never answers, and one that never completes the connection.
      {Request("GET", hung_url), "error sending request for url (" + hung_url + ")"},
      {Request("POST", hung_url, {}, "{}"), "error sending request for url (" + hung_url + ")"},
      {Request("GET", full_url), "error sending request for url (" + full_url + ")"},
  };
  Client http = client();
  for (const auto& [request, text] : cases) {
    auto got = send_and_wait(http, request);
    ASSERT_FALSE(got.ok()) << request.url;
    EXPECT_EQ(got.error(), text);
  }
  // None of the rejected requests reached the service.
  EXPECT_TRUE(service.requests("/api/me").empty());

  // Tab and UTF-8 bytes pass value validation and arrive unchanged.
  auto tab = send_and_wait(http, with("Authorization", "Bearer a\tb\xc3\xa9"));
  ASSERT_TRUE(tab.ok()) << tab.error();
  EXPECT_EQ(*service.requests("/api/me").at(0).header("Authorization"), "Bearer a\tb\xc3\xa9");
}

// Upper-case schemes pass; other schemes, missing schemes, leading spaces, CR LF and embedded NUL
// fail.
TEST(WebUrl, OnlyHttpAndHttps) {
  const std::pair<std::string, bool> cases[] = {
      {"https://v.example/x?code=1", true},
      {"http://127.0.0.1:8080/device", true},
      {"HTTPS://v.example/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.example", false},
      {"ftp://v.example/", false},
      {"v.example/x", false},
      {" https://v.example/", false},
      {"https://v.example/\r\nx", false},
      {std::string("https://v.example/\0x", 20), false},
      {"", false},
  };
  for (const auto& [url, web] : cases) EXPECT_EQ(is_web_url(url), web) << url;
}

TEST_F(HttpClientTest, FollowsRedirects) {
  service.script("GET", "/old", {Reply(301).header("Location", "/new")});
  service.script("GET", "/new", {Reply(200, "here")});
  auto got = send_and_wait(client(), Request("GET", service.base_url() + "/old"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "here");
}

// A reply whose body ends early, or stops coming, still reports its status; the body carries the
// failure.
TEST_F(HttpClientTest, BodyCutShortKeepsTheStatus) {
  set_limits(runtime.io(), {.stall_timeout = 500ms});
  for (bool hold : {false, true}) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::thread server([listener, hold] {
      int connection = ::accept(listener, nullptr, nullptr);
      char buffer[4096];
      [[maybe_unused]] auto ignored = ::read(connection, buffer, sizeof buffer);
      const std::string reply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 100\r\n\r\n{\"partial";
      ignored = ::write(connection, reply.data(), reply.size());
      // Held open, the connection ends when the client gives up on it.
      while (hold && ::read(connection, buffer, sizeof buffer) > 0) {
      }
      ::close(connection);
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/me";
    auto got = send_and_wait(client(), Request("GET", url));
    server.join();
    ::close(listener);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->status, 401);
    EXPECT_EQ(got->body_error, "request or response body error for url (" + url + ")") << hold;
  }
}

// A reused connection that the peer resets after the request went out: GET is repeated on a
// fresh connection, anything else fails, for the peer may have acted on it.
// The peer resets a connection when it is used a second time: a GET is repeated on a fresh one, a
// POST never meets a reused connection and reaches the peer exactly once each time.
TEST_F(HttpClientTest, AReusedConnectionThatFailsRepeatsAGetButNeverAPost) {
  // A GET reaches the peer three times: once, again on the reused connection the peer resets, and
  // once more on a fresh connection. A POST never uses a reused connection, so it arrives twice.
  const std::tuple<std::string, int, bool> cases[] = {{"GET", 3, true}, {"POST", 2, true}};
  for (const auto& [method, received, second_ok] : cases) {
    tavlin_test::ResettingPeer peer;
    const std::string url = peer.base_url() + "/api/cli/device/token";
    Client http = client();
    std::optional<std::string> body;
    if (method == "POST") body = R"({"device_code":"d"})";
    ASSERT_TRUE(send_and_wait(http, Request(method, url, {}, body)).ok()) << method;
    auto again = send_and_wait(http, Request(method, url, {}, body));
    EXPECT_EQ(peer.requests(), received) << method;
    EXPECT_EQ(again.ok(), second_ok) << method;
    if (!again.ok()) {
      EXPECT_EQ(again.error(), "error sending request for url (" + url + ")");
    }
  }
}

TEST_F(HttpClientTest, ManyRequestsOnManyClientsAllComplete) {
  service.script("GET", "/slow", {Reply(200, "ok").after(20ms)});
  service.script("GET", "/fast", {Reply(200, "ok")});
  constexpr int kClients = 8;
  constexpr int kPerClient = 10;
  // The counters are atomic because completions run on both runtime threads; only the final
  // decrement sets all_done.
  std::atomic<int> ok{0};
  std::promise<void> all_done;
  std::atomic<int> remaining{kClients * kPerClient};
  for (int c = 0; c < kClients; ++c) {
    // Each Client handle is destroyed at the end of its iteration while its requests are still in
    // flight.
    Client http = client();
    for (int i = 0; i < kPerClient; ++i) {
      http.send(Request("GET", service.base_url() + (i % 2 ? "/slow" : "/fast")), [&](tavlin_base::Result<Response> result) {
        if (result.ok() && result->status == 200 && result->body == "ok") ++ok;
        if (--remaining == 0) all_done.set_value();
      });
    }
    // The handle goes here; its requests keep the client until they complete.
  }
  ASSERT_EQ(all_done.get_future().wait_for(60s), std::future_status::ready) << "completed " << ok.load();
  EXPECT_EQ(ok.load(), kClients * kPerClient);
}

TEST_F(HttpClientTest, HangingRequestsAreDroppedWithTheirIoContext) {
  service.script("GET", "/hang", {Reply().hang()});
  std::atomic<bool> completed{false};
  {
    Runtime own;
    auto http = Client::create(own.io());
    ASSERT_TRUE(http.ok());
    for (int i = 0; i < 5; ++i) {
      http->send(Request("GET", service.base_url() + "/hang"), [&completed](tavlin_base::Result<Response>) { completed = true; });
    }
    // Waiting until all five have reached the service ensures that they are in flight when the
    // io_context goes.
    ASSERT_TRUE(service.wait_for_requests(5, 30s));
    // Leaving the block destroys the io_context, whose Registry shutdown drops the hanging
    // transfers without calling their completions.
    own.stop();
  }
  EXPECT_FALSE(completed.load());
}

}  // namespace
}  // namespace tavlin_shell::http
