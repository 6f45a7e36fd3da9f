// A service that never answers holds sockets, not threads: other commands still complete.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "account_fixture.hpp"

extern char** environ;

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

// The stand-in service as a process of its own, so its threads do not count as ours.
class HungService {
 public:
  explicit HungService(const fs::path& dir) {
    fs::path script = dir / "hung.json";
    std::ofstream(script) << R"({"GET /api/tunnels": {"never_answer": true}})";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Sanitizer builds report on the uninstrumented HTTP library inside the child; its output is
    // not this test's concern (a child that fails to start fails the test through its port line).
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = (bin_dir() / "tavlin_stand_in_service").string();
    std::string script_arg = script.string();
    char* argv[] = {program.data(), script_arg.data(), nullptr};
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    output_ = ::fdopen(fds[0], "r");
    if (spawned != 0 || output_ == nullptr) throw std::runtime_error("cannot start the stand-in service");
    port_ = std::stoi(next_line());
  }
  ~HungService() {
    ::kill(pid_, SIGTERM);
    std::fclose(output_);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // One line per request the service received.
  std::string next_line() {
    char buffer[8192];
    if (std::fgets(buffer, sizeof buffer, output_) == nullptr) return {};
    return buffer;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
};

TEST_F(AccountService, HungRequestsStarveNothing) {
  constexpr int kHung = 200;
  HungService hung(home.root());
  store("tok");
  service.script("GET", "/api/me", {Reply(200, R"({"email":"e"})")});
  const int before = thread_count();

  ::setenv("TAVLIN_API_URL", hung.base_url().c_str(), 1);
  std::atomic<int> answered{0};
  for (int i = 0; i < kHung; ++i) {
    tunnel::list_tunnels(app(), [&answered](tavlin_shell::Result<Json>) { ++answered; });
  }
  for (int i = 0; i < kHung; ++i) ASSERT_FALSE(hung.next_line().empty()) << "request " << i << " never arrived";
  EXPECT_LE(thread_count(), before + 4);

  ::setenv("TAVLIN_API_URL", service.base_url().c_str(), 1);
  for (int i = 0; i < 20; ++i) {
    auto answer = call([](tavlin_shell::App& app, Done<Json> done) { tunnel::current_account(app, std::move(done)); });
    ASSERT_TRUE(answer.ok()) << answer.error();
  }
  EXPECT_EQ(answered.load(), 0);
  EXPECT_LE(thread_count(), before + 4 + 20);  // the in-process service's connection threads, at most
  running.reset();  // the hung requests go with the runtime
  EXPECT_EQ(answered.load(), 0);
}

}  // namespace
}  // namespace tavlin_desktop_lib::testing
