// A service that never answers holds sockets, not threads, and only for a while: other commands
// still complete, and every descriptor comes back once the hung requests give up.
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "account_fixture.hpp"
#include "tavlin_shell/http.hpp"
#include "tavlin_test/raw_peers.hpp"

namespace tavlin_desktop_lib::testing {
namespace {

using namespace std::chrono_literals;
using tunnel::Done;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The usual per-process descriptor limit, for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(limit, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(100ms);
  return done();
}

TEST_F(AccountService, HungRequestsStarveNothing) {
  constexpr int kHung = 1100;
  tavlin_test::SilentPeer hung;
  store("tok");
  // Closed after each reply, so that no idle connection is left to count.
  service.script("GET", "/api/me", {Reply(200, R"({"email":"e"})").header("Connection", "close")});
  tavlin_shell::http::set_limits(app().runtime().context(), {.stall_timeout = 2s});
  DescriptorLimit limit(1024);
  const int threads = thread_count();
  const int descriptors = descriptor_count();

  ::setenv("TAVLIN_API_URL", hung.base_url().c_str(), 1);
  std::atomic<int> answered{0};
  std::mutex mutex;
  std::set<std::string> errors;
  for (int i = 0; i < kHung; ++i) {
    tunnel::list_tunnels(app(), [&](tavlin_base::Result<Json> answer) {
      std::lock_guard lock(mutex);
      errors.insert(answer.ok() ? answer->dump() : answer.error());
      ++answered;
    });
  }
  EXPECT_LE(thread_count(), threads + 4);

  ::setenv("TAVLIN_API_URL", service.base_url().c_str(), 1);
  for (int i = 0; i < 20; ++i) {
    auto answer = call([](tavlin_shell::App& app, Done<Json> done) { tunnel::current_account(app, std::move(done)); });
    ASSERT_TRUE(answer.ok()) << answer.error();
  }
  EXPECT_EQ(stored(), "tok");
  EXPECT_EQ(answered.load(), 0);
  EXPECT_LE(thread_count(), threads + 4 + 20);  // the in-process service's connection threads, at most

  ASSERT_TRUE(eventually([&] { return answered.load() == kHung; })) << answered.load() << " answered";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors, std::set<std::string>{"error sending request for url (" + hung.base_url() + "/api/tunnels)"});
  }
  EXPECT_TRUE(eventually([&] { return descriptor_count() == descriptors; }))
      << descriptor_count() << " descriptors open, " << descriptors << " at the start";
}

}  // namespace
}  // namespace tavlin_desktop_lib::testing
