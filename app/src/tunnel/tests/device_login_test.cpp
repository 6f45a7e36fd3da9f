// The device login against the stand-in account service, on a clock that moves only when the
// flow sleeps.
#include <limits>
#include <mutex>

#include "account_fixture.hpp"
#include "tunnel/device_login.hpp"

namespace tavlin_desktop_lib::testing {
namespace {

using namespace std::chrono_literals;
using tunnel::Done;
using Clock = std::chrono::steady_clock;

// Largest interval and expiry the reader accepts, used to check that sleeps and deadlines are
// capped.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A well-formed start reply with the given interval, expiry and device code.
std::string start_body(std::uint64_t interval, std::uint64_t expires_in, const std::string& code = "dc") {
  return R"({"device_code":")" + code + R"(","user_code":"UC-1","verification_url":"https://v.example/x",)" +
         R"("interval":)" + std::to_string(interval) + R"(,"expires_in":)" + std::to_string(expires_in) + "}";
}

// A start reply that differs from start_body only in its login page address.
std::string start_with_url(const std::string& url) {
  return R"({"device_code":"dc","user_code":"UC-1","verification_url":")" + url + R"(","interval":1,"expires_in":60})";
}

constexpr const char* kNotAWebPage = "The login page address is not an http or https address.";

// Sleeping advances the clock at once; every sleep is recorded.
class FakeClock {
 public:
  // Gives the flow a now() and a sleep(); sleeping records its length in seconds, moves the time
  // forward at once and calls wake straight away on the caller's thread.
  tunnel::LoginClock clock() {
    return {[this] {
              std::lock_guard lock(mutex_);
              return now_;
            },
            [this](std::chrono::seconds duration, std::function<void()> wake) {
              {
                std::lock_guard lock(mutex_);
                sleeps_.push_back(duration.count());
                // The room left before the clock's end, in whole seconds; a longer sleep stops at
                // time_point::max, so adding a capped duration never overflows the time point.
                auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now_);
                now_ = duration > room ? Clock::time_point::max() : now_ + duration;
              }
              // Called outside the lock: wake runs the next step of the flow, which reads now()
              // and would block on the non-recursive mutex if it were still held.
              wake();
            }};
  }
  std::vector<std::int64_t> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  Clock::time_point now_{};  // far from the end of the clock, so that capped sleeps still fit
  std::vector<std::int64_t> sleeps_;
};

class DeviceLogin : public AccountService {
 protected:
  // The flow under test, on this fixture's fake clock.
  tavlin_base::Result<Json> login() {
    return call([this](tavlin_shell::App& app, Done<Json> done) { tunnel::login(app, fake.clock(), std::move(done)); });
  }
  // One start reply, then the poll replies, taken in order.
  void script(std::string start, std::vector<Reply> polls) {
    service.script("POST", "/api/cli/device/start", {Reply(200, std::move(start))});
    service.script("POST", "/api/cli/device/token", std::move(polls));
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& record : events()) names.push_back(record.name);
    return names;
  }
  FakeClock fake;
};

// Trailing whitespace after the body is allowed, and the five fields may also come as an array in
// order. Rejected: a missing or null address, a duplicate key, intervals written as fractions,
// exponents, negatives, -0, one past the 64-bit maximum or a string, an array of the wrong length,
// trailing text, an empty body and a bare number.
TEST(DeviceRecords, ReadStrictly) {
  auto start = tunnel::read_device_start(start_body(0, 30) + " \r\n");
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(*start, (tunnel::DeviceStart{"dc", "UC-1", "https://v.example/x", 0, 30}));
  auto from_array = tunnel::read_device_start(R"(["d","u","v",18446744073709551615,5])");
  ASSERT_TRUE(from_array.ok());
  EXPECT_EQ(from_array->interval, kU64Max);

  const char* bad_starts[] = {
      R"({"device_code":"d","user_code":"u","interval":1,"expires_in":1})",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":1,"expires_in":1,"interval":2})",
      R"({"device_code":"d","user_code":"u","verification_url":null,"interval":1,"expires_in":1})",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":1.0,"expires_in":1})",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":1e1,"expires_in":1})",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":-1,"expires_in":1})",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":-0,"expires_in":1})",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":18446744073709551616,"expires_in":1})",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":"5","expires_in":1})",
      R"(["d","u","v",1])",
      R"(["d","u","v",1,2,3])",
      R"({"device_code":"d","user_code":"u","verification_url":"v","interval":1,"expires_in":1} x)",
      "",
      "7",
  };
  for (const char* body : bad_starts) EXPECT_FALSE(tunnel::read_device_start(body).ok()) << body;

  // Both token fields are optional and unknown keys are ignored; a null error reads as no error,
  // and the array form is [token, error].
  const std::pair<const char*, tunnel::DeviceToken> tokens[] = {
      {"{}", {}},
      {R"({"error":null,"other":{"a":[1]}})", {}},
      {R"({"access_token":"t","error":"e"})", {"t", "e"}},
      {R"([null,"slow_down"])", {std::nullopt, "slow_down"}},
  };
  for (const auto& [body, token] : tokens) {
    auto read = tunnel::read_device_token(body);
    ASSERT_TRUE(read.ok()) << body;
    EXPECT_EQ(*read, token) << body;
  }
  // A non-string or duplicated error, an array of any length but two, null and text that is not
  // JSON all fail.
  for (const char* body : {R"({"error":5})", R"({"error":"a","error":"b"})", R"(["t"])", R"([null,null,null])", "null",
                           "not json"}) {
    EXPECT_FALSE(tunnel::read_device_token(body).ok()) << body;
  }
}

// An interval of 0 still sleeps one second before each of the five polls. The upper-case
// "SLOW_DOWN" leaves the interval at one second, and {} and a null error keep the flow polling.
// The answer is JSON null, the prompt event carries the normalised start without "extra", and the
// token must reach no log line and no recorded payload.
TEST_F(DeviceLogin, PromptsOpensPollsAndStoresTheToken) {
  LogCapture log;
  const std::string secret = "tok-secret-123";
  script(R"({"extra":true,)" + start_body(0, 30).substr(1),
         {Reply(200, R"({"error":"authorization_pending"})"), Reply(200, "{}"), Reply(200, R"({"error":null})"),
          Reply(200, R"({"error":"SLOW_DOWN"})"), Reply(200, R"({"access_token":")" + secret + R"("})")});
  auto answer = login();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json(nullptr));
  EXPECT_EQ(stored(), secret);

  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "tavlin://login-prompt");
  EXPECT_EQ(seen[0].payload.dump(),
            R"({"device_code":"dc","user_code":"UC-1","verification_url":"https://v.example/x","interval":0,"expires_in":30})");
  EXPECT_EQ(seen[1].name, "tavlin://logged-in");
  EXPECT_TRUE(seen[1].payload.is_null());
  EXPECT_EQ(opened(), std::vector<std::string>{"https://v.example/x"});
  EXPECT_EQ(fake.sleeps(), (std::vector<std::int64_t>{1, 1, 1, 1, 1}));

  auto start = service.requests("/api/cli/device/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].method, "POST");
  // The start request goes out with no authorization header.
  EXPECT_EQ(header_names(start[0]), (std::set<std::string>{"host", "accept", "content-length"}));
  EXPECT_EQ(*start[0].header("Accept"), "application/json");
  auto polls = service.requests("/api/cli/device/token");
  ASSERT_EQ(polls.size(), 5u);
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.method, "POST");
    EXPECT_EQ(header_names(poll), (std::set<std::string>{"host", "content-type", "content-length"}));
    EXPECT_EQ(*poll.header("Content-Type"), "application/json");
    EXPECT_EQ(poll.body, R"({"device_code":"dc"})");
  }
  EXPECT_FALSE(log.mentions(secret));
  for (const auto& record : recorder.records()) EXPECT_EQ(record.payload.dump().find(secret), std::string::npos);
}

// A 500 whose body says slow_down is still read: the interval grows from 5 to 10 and then to 15
// seconds before the token arrives.
TEST_F(DeviceLogin, SlowDownGrowsTheIntervalWhateverTheStatus) {
  script(start_body(5, 600), {Reply(500, R"({"error":"slow_down"})"), Reply(200, R"({"error":"slow_down"})"),
                              Reply(200, R"({"access_token":"t"})")});
  ASSERT_TRUE(login().ok());
  EXPECT_EQ(fake.sleeps(), (std::vector<std::int64_t>{5, 10, 15}));
}

struct Ending {
  std::vector<Reply> polls;
  std::string answer;  // "null" for success
  std::optional<std::string> token;
};

// The error field decides the outcome whatever the status, so a 400 with access_denied means
// denial while a 502 without JSON is a decode error. A token beside an error wins. An empty token
// still succeeds, yet no token loads afterwards, and a token that would break the header is
// refused, so nothing is stored.
TEST_F(DeviceLogin, HowAPollEndsTheFlow) {
  const std::string decode = "error decoding response body";
  const Ending endings[] = {
      {{Reply(200, "{}"), Reply(200, R"({"error":"expired_token"})")}, "Login code expired - try again.", std::nullopt},
      {{Reply(400, R"({"error":"access_denied"})")}, "Login was denied.", std::nullopt},
      {{Reply(502, "Bad gateway")}, decode, std::nullopt},
      {{Reply(200, R"({"error":5})")}, decode, std::nullopt},
      {{Reply(200, R"({"access_token":"both","error":"access_denied"})")}, "null", "both"},
      {{Reply(200, R"({"access_token":""})")}, "null", std::nullopt},
      // A token that would split or cut the Authorization header of every later request.
      {{Reply(200, R"({"access_token":"abc\r\nX-Injected: yes"})")}, "builder error", std::nullopt},
      {{Reply(200, R"({"access_token":"tok\u0000en"})")}, "builder error", std::nullopt},
  };
  for (const auto& ending : endings) {
    // Cleared between endings, so each ending's events and stored token are judged on their own.
    recorder.clear();
    ASSERT_TRUE(token::clear_token(app()).ok());
    script(start_body(1, 60), ending.polls);
    auto answer = login();
    EXPECT_EQ(answer.ok() ? answer->dump() : answer.error(), ending.answer);
    EXPECT_EQ(stored(), ending.token);
    std::vector<std::string> expected{"tavlin://login-prompt"};
    if (ending.answer == "null") expected.push_back("tavlin://logged-in");
    EXPECT_EQ(event_names(), expected) << ending.answer;
  }
}

// The deadline is the expiry, but never less than 60 seconds. Tracing {50, 60}: at 0 the time is
// before 60, so the flow sleeps to 50 and polls; 50 is still before 60, so it sleeps to 100 and
// polls; at 100 it gives up, leaving two sleeps of 50. With {0, 1} the interval becomes 1 and the
// deadline 60, giving sixty one-second sleeps.
TEST_F(DeviceLogin, DeadlineIsTestedBeforeEachSleep) {
  const std::tuple<std::uint64_t, std::uint64_t, std::vector<std::int64_t>> cases[] = {
      {50, 60, {50, 50}},   // the second poll still goes out, a whole interval after the first
      {30, 0, {30, 30}},    // a code valid for less than a minute gets a minute
      {20, 30, {20, 20, 20}},
      {0, 1, std::vector<std::int64_t>(60, 1)},
  };
  for (const auto& [interval, expires_in, sleeps] : cases) {
    // A fresh clock per case, so each case starts at the same time and its own sleeps are
    // recorded.
    FakeClock clock;
    script(start_body(interval, expires_in), {Reply(200, R"({"error":"authorization_pending"})")});
    auto answer = call([&clock](tavlin_shell::App& app, Done<Json> done) { tunnel::login(app, clock.clock(), std::move(done)); });
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "Login timed out - try again.");
    EXPECT_EQ(clock.sleeps(), sleeps) << interval << " " << expires_in;
  }
}

// A capped interval still gives a positive sleep, slow_down does not push it past the cap, and the
// prompt event still carries the full value read.
TEST_F(DeviceLogin, HugeNumbersAreCappedNotOverflowed) {
  script(start_body(kU64Max, kU64Max), {Reply(200, R"({"error":"slow_down"})"), Reply(200, R"({"access_token":"t"})")});
  auto answer = login();
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto sleeps = fake.sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_GT(sleeps[0], 0);
  EXPECT_EQ(sleeps[1], sleeps[0]);
  EXPECT_EQ(events().front().payload["interval"], kU64Max);
}

// The start step reports non-2xx statuses in the client's own wording, unlike the account
// commands. A missing address, an empty body, and an address that is not http or https or holds CR
// LF each end the flow before any event, browser opening or poll.
TEST_F(DeviceLogin, StartFailuresEndTheFlowBeforeAnyEvent) {
  const std::string start_url = service.base_url() + "/api/cli/device/start";
  const std::pair<Reply, std::string> cases[] = {
      {Reply(404, start_body(1, 60)), "HTTP status client error (404 Not Found) for url (" + start_url + ")"},
      {Reply(503), "HTTP status server error (503 Service Unavailable) for url (" + start_url + ")"},
      {Reply(200, R"({"device_code":"d","user_code":"u","interval":1,"expires_in":1})"), "error decoding response body"},
      {Reply(200, ""), "error decoding response body"},
      {Reply(200, start_with_url("file:///etc/passwd")), kNotAWebPage},
      {Reply(200, start_with_url("javascript:alert(1)")), kNotAWebPage},
      {Reply(200, start_with_url(R"(https://v.example/\u000d\u000a)")), kNotAWebPage},
  };
  for (const auto& [reply, text] : cases) {
    service.script("POST", "/api/cli/device/start", {reply});
    auto answer = login();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), text);
  }
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(service.requests("/api/cli/device/token").empty());

  ::setenv("TAVLIN_API_URL", "http://127.0.0.1:1", 1);
  auto answer = login();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "error sending request for url (http://127.0.0.1:1/api/cli/device/start)");
}

// Failing to open the browser is only logged as a warning; the prompt and logged-in events still
// go out.
TEST_F(DeviceLogin, BrowserThatCannotOpenDoesNotStopTheFlow) {
  LogCapture log;
  running->backend().set_opener_failure("no browser");
  script(start_body(1, 60), {Reply(200, R"({"access_token":"t"})")});
  ASSERT_TRUE(login().ok());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"tavlin://login-prompt", "tavlin://logged-in"}));
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(log.mentions("[tavlin_desktop_lib::tunnel][WARN] failed to open the login page: no browser"));
}

// The token path is a directory, so storing fails and no logged-in event follows the prompt.
TEST_F(DeviceLogin, StoreFailureAnnouncesNothing) {
  std::filesystem::create_directories(home.cli_home() / "token");
  script(start_body(1, 60), {Reply(200, R"({"access_token":"t"})")});
  auto answer = login();
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(event_names(), std::vector<std::string>{"tavlin://login-prompt"});
}

// Each flow takes the next start reply and its own device code, while both draw poll replies from
// one queue; each must end with a token, and each code must have been polled.
TEST_F(DeviceLogin, TwoLoginsRunSideBySide) {
  service.script("POST", "/api/cli/device/start", {Reply(200, start_body(1, 60, "first")), Reply(200, start_body(1, 60, "second"))});
  service.script("POST", "/api/cli/device/token",
                 {Reply(200, "{}"), Reply(200, "{}"), Reply(200, R"({"access_token":"t"})")});
  auto one = std::make_shared<std::promise<tavlin_base::Result<Json>>>();
  auto two = std::make_shared<std::promise<tavlin_base::Result<Json>>>();
  FakeClock clock_one;
  FakeClock clock_two;
  tunnel::login(app(), clock_one.clock(), [one](tavlin_base::Result<Json> r) { one->set_value(std::move(r)); });
  tunnel::login(app(), clock_two.clock(), [two](tavlin_base::Result<Json> r) { two->set_value(std::move(r)); });
  auto first = one->get_future();
  auto second = two->get_future();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());

  std::multiset<std::string> names;
  for (const auto& record : events()) names.insert(record.name);
  EXPECT_EQ(names, (std::multiset<std::string>{"tavlin://login-prompt", "tavlin://login-prompt", "tavlin://logged-in",
                                               "tavlin://logged-in"}));
  EXPECT_EQ(opened().size(), 2u);
  std::set<std::string> codes;
  for (const auto& poll : service.requests("/api/cli/device/token")) codes.insert(poll.body);
  EXPECT_EQ(codes, (std::set<std::string>{R"({"device_code":"first"})", R"({"device_code":"second"})"}));
}

// The real clock: the first poll waits one interval on a runtime timer.
TEST_F(DeviceLogin, SleepsOnTheRuntimeTimer) {
  script(start_body(0, 60), {Reply(200, R"({"access_token":"t"})")});
  auto began = Clock::now();
  auto answer = call([](tavlin_shell::App& app, Done<Json> done) { tunnel::login(app, std::move(done)); });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_GE(Clock::now() - began, 1s);
  EXPECT_EQ(stored(), "t");
}

}  // namespace
}  // namespace tavlin_desktop_lib::testing
