// The call deadline bounds what a caller waits for, never a download: a request with a sink
// runs as long as bytes keep coming.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>

#include "tavlin_shell/http.hpp"
#include "tavlin_test/raw_peers.hpp"

namespace tavlin_shell::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpDeadline, EndsASlowCallButNotASlowDownload) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  set_limits(io, {.stall_timeout = 10s, .call_deadline = 500ms});
  // Twenty body bytes, one every 100 ms: twice past the deadline, never near the stall time-out.
  tavlin_test::DrippingPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", std::string(20, 'x'), 100ms);
  tavlin_base::Result<Client> client = Client::create(io);
  ASSERT_TRUE(client);

  auto send = [&](Request request) {
    auto promise = std::make_shared<std::promise<tavlin_base::Result<Response>>>();
    auto future = promise->get_future();
    client->send(std::move(request), [promise](tavlin_base::Result<Response> result) { promise->set_value(std::move(result)); });
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  };

  const std::string url = peer.base_url() + "/slow";
  tavlin_base::Result<Response> call = send(Request("GET", url));
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "error sending request for url (" + url + ")");

  std::string received;
  Request download("GET", url);
  download.sink = std::make_shared<BodySink>(BodySink{[](std::optional<std::uint64_t>) {},
                                                      [&received](std::string_view piece) -> tavlin_base::Result<void> {
                                                        received += piece;
                                                        return {};
                                                      }});
  tavlin_base::Result<Response> downloaded = send(std::move(download));
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->status, 200);
  EXPECT_FALSE(downloaded->body_error);
  EXPECT_EQ(received, std::string(20, 'x'));

  guard.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace tavlin_shell::http
