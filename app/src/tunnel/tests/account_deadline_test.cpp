// A service that answers, but too slowly ever to finish, holds no call for ever: each ends at
// its deadline with the client's "error sending request", and the polls it holds never queue
// what the user asked for.
#include <atomic>
#include <memory>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "account_fixture.hpp"
#include "tavlin_shell/http.hpp"
#include "tavlin_test/raw_peers.hpp"

namespace tavlin_desktop_lib::testing {
namespace {

using namespace std::chrono_literals;
using tunnel::Done;

using Command = void (*)(tavlin_shell::App&, Done<Json>);

std::string repeated(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

TEST_F(AccountService, ACallThatTheServiceNeverFinishesEndsAtItsDeadline) {
  store("tok");
  // Each drip comes well within the stall time-out: only the deadline can end these calls.
  tavlin_shell::http::set_limits(app().runtime().context(), {.stall_timeout = 30s, .call_deadline = 1500ms});
  struct Case {
    const char* name;
    std::string prompt;
    std::string drip;
  };
  const Case cases[] = {
      {"headers", "HTTP/1.1 200 OK\r\n", std::string(10000, 'X') + ": y\r\n\r\n{}"},
      {"body", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n{\"tunnels\":[", std::string(10000, ' ')},
      {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", repeated("1\r\n \r\n", 2000)},
  };
  const std::pair<const char*, Command> commands[] = {
      {"/api/me", [](tavlin_shell::App& a, Done<Json> d) { tunnel::current_account(a, std::move(d)); }},
      {"/api/tunnels", [](tavlin_shell::App& a, Done<Json> d) { tunnel::list_tunnels(a, std::move(d)); }},
      {"/api/domains", [](tavlin_shell::App& a, Done<Json> d) { tunnel::list_domains(a, std::move(d)); }},
  };
  for (const Case& c : cases) {
    tavlin_test::DrippingPeer peer(c.prompt, c.drip, 200ms);
    ::setenv("TAVLIN_API_URL", peer.base_url().c_str(), 1);
    std::vector<std::future<tavlin_base::Result<Json>>> answers;
    for (const auto& [path, command] : commands) {
      answers.push_back(std::async(std::launch::async, [this, command] { return call(command); }));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
      tavlin_base::Result<Json> answer = answers[i].get();
      ASSERT_FALSE(answer.ok()) << c.name << " " << commands[i].first;
      EXPECT_EQ(answer.error(), "error sending request for url (" + peer.base_url() + commands[i].first + ")")
          << c.name;
    }
  }
}

TEST_F(AccountService, PollsThatTheServiceHoldsNeverQueueTheUsersSignIn) {
  tavlin_shell::http::set_limits(app().runtime().context(),
                                 {.stall_timeout = 60s, .call_deadline = 60s, .connections_per_host = 4});
  tavlin_test::DrippingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", std::string(100000, ' '), 1s);
  peer.answer_at_once("/api/me", "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"email\":\"e@x\"}");
  ::setenv("TAVLIN_API_URL", peer.base_url().c_str(), 1);
  store("tok");

  // The overview's polls pile up on the hung service, past what one host is given.
  // Shared with the polls' answers, which come as the app stops, after this body has returned.
  auto polls_answered = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 8; ++i) {
    tunnel::list_tunnels(app(), [polls_answered](tavlin_base::Result<Json>) { ++*polls_answered; });
  }
  for (int i = 0; i < 100 && peer.dripping() < 4; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(peer.dripping(), 4);

  auto answer = call([](tavlin_shell::App& app, Done<Json> done) {
    tunnel::validate_and_store_api_key(app, "key", std::move(done));
  });
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["email"], "e@x");
  EXPECT_EQ(stored(), "key");
  EXPECT_EQ(polls_answered->load(), 0);
}

}  // namespace
}  // namespace tavlin_desktop_lib::testing
