// Runs the stand-in client as a real child process and reads its pipes, as the supervisor will.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;
namespace fs = std::filesystem;

// Both ends are opened close-on-exec so a pipe made for one child never leaks into another spawned
// later; posix_spawn's dup2 onto descriptors 1 and 2 gives the child copies without that flag. A
// closed end is stored as -1, so closing it again, or destroying the pipe after a close, does
// nothing.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

// Temporary HOME and XDG directories, so nothing the child does reaches the real home.
class TempHome {
 public:
  // Only the root directory is created; the XDG directories that base_env names under it are left
  // for the child to make if it wants them.
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "tavlin-dev-client-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempHome() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  // This map is the child's whole environment, because posix_spawn receives only these entries:
  // nothing from the test process, such as a stray TAVLIN_* variable, reaches the client unless a
  // test adds it.
  Env base_env() const {
    Env env{{"HOME", root_.string()}, {"PATH", "/usr/bin:/bin"}};
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                             "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
      env[name] = (root_ / name).string();
    return env;
  }

 private:
  fs::path root_;
};

// One run of the client. The destructor kills and reaps a child that is still running.
class Child {
 public:
  // The child's stdout and stderr go to two separate pipes. A non-null `mask` becomes the child's
  // signal mask at start, which lets a test start the client with signals blocked. If posix_spawn
  // fails, the constructor throws and the Pipe members close both pipes.
  Child(const std::vector<std::string>& args, const Env& env, const sigset_t* mask = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_.write_end(), STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (mask) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
      posix_spawnattr_setsigmask(&attr, mask);
    }

    // The same path is both argv[0] and the program spawned; posix_spawn does no PATH search.
    std::vector<std::string> argv_text{TAVLIN_DEV_CLIENT_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    // The pointers point into argv_text and env_text, which stay alive until posix_spawn has
    // returned.
    const auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (auto& t : texts) out.push_back(t.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(argv_text);
    auto envp = pointers(env_text);
    const int rc = posix_spawn(&pid_, TAVLIN_DEV_CLIENT_PATH, &actions, &attr, argv.data(),
                               envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
    // The parent's write ends must be closed, or reading would never see end of output, since a
    // writer would still be open on this side.
    out_.close_write();
    err_.close_write();
  }
  // reap and signal_and_reap set pid_ to -1, so a child they have already reaped is neither killed
  // nor waited for again.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Next stdout line without its terminator; none at end of output or after a 10 s wait.
  std::optional<std::string> read_line() {
    // The deadline applies to each call on its own. Text after the last newline is never returned,
    // even at end of output.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (const auto nl = out_text_.find('\n', out_pos_); nl != std::string::npos) {
        std::string line = out_text_.substr(out_pos_, nl - out_pos_);
        out_pos_ = nl + 1;
        return line;
      }
      if (out_done_ || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      pump(100);
    }
  }

  // Reads both streams to their end and reaps the child; returns the wait status.
  int finish() {
    // Draining both pipes while the child runs keeps it from blocking on a full pipe. The lines
    // stay buffered for remaining_lines. The 20 s limit covers only the reading; reap then waits
    // for the child without any limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(out_done_ && err_done_) && std::chrono::steady_clock::now() < deadline) pump(100);
    return reap();
  }

  // True while the child has not ended.
  bool running() {
    int status = 0;
    // A result of 0 means the child still runs; any other result, including the child's pid once
    // it has ended and been reaped here, counts as ended.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // True once the child has gone through its scenario and sleeps until a signal: the end a
  // scenario without an exit step must reach, seen without outwaiting an early exit.
  bool waits_for_a_signal(std::chrono::seconds timeout = std::chrono::seconds(10)) {
#ifdef SYS_pause
    // The number compared with the one /proc reports for the system call in which the child is
    // blocked.
    constexpr long kPause = SYS_pause;
#else
    constexpr long kPause = SYS_ppoll;  // glibc's pause where the kernel has no pause call
#endif
    // Polls every 2 ms and gives up at once when the child has ended, so an early exit returns
    // false without waiting out the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (!running()) return false;
      long call = -1;
      // The first field is the number of the system call the task is blocked in; while it runs the
      // field reads "running", the extraction fails and the loop goes on.
      if (std::ifstream syscall("/proc/" + std::to_string(pid_) + "/syscall"); syscall >> call && call == kPause)
        return true;
      ::usleep(2'000);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Wait status after the signal; none if the child outlives it by 10 s.
  std::optional<int> signal_and_reap(int sig) {
    ::kill(pid_, sig);
    // Polls every 5 ms. On success pid_ becomes -1, so the destructor leaves the child alone; on
    // timeout pid_ is kept and the destructor sends SIGKILL.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      ::usleep(5'000);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  // Stdout lines not yet taken by read_line, each without its terminator.
  std::vector<std::string> remaining_lines() {
    // Each call to read_line may wait up to 10 s while the child still holds stdout open; after
    // finish, or once the child is gone, end of output is reached at once.
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(std::move(*line));
    return lines;
  }
  const std::string& err() const { return err_text_; }

 private:
  // Blocks until the child ends, with no timeout.
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void pump(int timeout_ms) {
    // poll ignores an entry whose descriptor is negative, so a stream that has reached its end is
    // no longer watched.
    std::array<pollfd, 2> fds{{{out_done_ ? -1 : out_.read_end(), POLLIN, 0},
                               {err_done_ ? -1 : err_.read_end(), POLLIN, 0}}};
    // A timeout or an interrupted poll returns with nothing read; the callers loop and check their
    // own deadlines.
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    drain(fds[0], out_text_, out_done_);
    drain(fds[1], err_text_, err_done_);
  }
  static void drain(const pollfd& fd, std::string& text, bool& done) {
    // At end of output poll may report POLLHUP without POLLIN; the read then returns 0 and marks
    // the stream done. A read error also ends the stream.
    if (fd.fd < 0 || fd.revents == 0) return;
    std::array<char, 65536> buf;
    const ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n <= 0) done = true;
    else text.append(buf.data(), static_cast<std::size_t>(n));
  }

  Pipe out_;
  Pipe err_;
  pid_t pid_ = -1;
  // All of stdout is kept; out_pos_ marks the start of the first line read_line has not yet
  // returned.
  std::string out_text_;
  std::size_t out_pos_ = 0;
  bool out_done_ = false;
  std::string err_text_;
  bool err_done_ = false;
};

Json parse(const std::optional<std::string>& line) {
  // A missing line throws and fails the test, rather than reading an empty optional.
  if (!line) throw std::runtime_error("no line");
  return Json::parse(*line);
}

class DevClient : public ::testing::Test {
 protected:
  Env env(const Env& extra = {}) const {
    // insert keeps keys already present, so `extra` cannot replace HOME, PATH or the XDG entries
    // of base_env.
    Env e = home_.base_env();
    e.insert(extra.begin(), extra.end());
    return e;
  }
  TempHome home_;
};

// The --domain, --basic-auth and --subdomain values are accepted and ignored, and "--inspect 0" is
// a valid port. "inspector" is null because TAVLIN_DEV_INSPECTOR is unset.
TEST_F(DevClient, DefaultPrintsOneReadyLineAndWaitsUntilKilled) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    std::string address;
  };
  const std::vector<Case> cases{
      {{"http", "3000", "--inspect", "4040", "--json"}, "http://127.0.0.1:3000", "127.0.0.1:3000"},
      {{"http", "8080", "--domain", "example.test", "--basic-auth", "u:p", "--inspect", "5050",
        "--json"},
       "http://127.0.0.1:8080", "127.0.0.1:8080"},
      {{"http", "80", "--subdomain", "a b", "--inspect", "0", "--json"}, "http://127.0.0.1:80",
       "127.0.0.1:80"},
      {{"tcp", "22", "--json"}, "tcp://127.0.0.1:22", "127.0.0.1:22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Child child(c.args, env());
    const Json ready = parse(child.read_line());
    // Comparing dumps also checks key order, which ordered_json keeps as inserted.
    EXPECT_EQ(ready.dump(), Json({{"status", "ready"},
                                  {"url", c.url},
                                  {"host", c.address},
                                  {"target", c.address},
                                  {"inspector", nullptr}})
                                .dump());
    // Waiting for the final pause makes SIGTERM arrive after the scenario has finished, not in the
    // middle of it.
    EXPECT_TRUE(child.waits_for_a_signal());
    const auto status = child.signal_and_reap(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_TRUE(child.remaining_lines().empty());
    EXPECT_EQ(child.err(), "");
  }
}

// The mask blocks every signal, SIGTERM included; only the client's own unblocking at start lets
// SIGTERM end it, and otherwise the signal would stay pending and signal_and_reap would time out.
TEST_F(DevClient, SigtermEndsItEvenWhenStartedWithSignalsBlocked) {
  sigset_t mask;
  sigfillset(&mask);
  Child child({"tcp", "22", "--json"}, env(), &mask);
  // A ready line proves the client has got past its start, and with it past its signal set-up.
  ASSERT_TRUE(child.read_line());
  const auto status = child.signal_and_reap(SIGTERM);
  ASSERT_TRUE(status) << "SIGTERM did not end the client";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
}

// "1" yields the --inspect port, or 4040 without one; any other value is printed as given.
TEST_F(DevClient, ReadyAfterDelayWithInspector) {
  struct Case {
    std::string inspector;
    std::vector<std::string> args;
    Json expected;
  };
  const std::vector<Case> cases{
      {"1", {"http", "3000", "--inspect", "5050", "--json"}, "http://127.0.0.1:5050"},
      {"1", {"http", "3000", "--json"}, "http://127.0.0.1:4040"},
      {"http://127.0.0.1:4041", {"http", "3000", "--json"}, "http://127.0.0.1:4041"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspector);
    const auto start = std::chrono::steady_clock::now();
    Child child(c.args, env({{"TAVLIN_DEV_READY_DELAY_MS", "150"},
                             {"TAVLIN_DEV_INSPECTOR", c.inspector}}));
    const Json ready = parse(child.read_line());
    // Time is measured from before the spawn, so at least 150 ms before the ready line shows the
    // delay was kept.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_EQ(ready["status"], "ready");
    EXPECT_EQ(ready["inspector"], c.expected);
  }
}

TEST_F(DevClient, EchoesArgumentsAndEnvironmentThenGetsReady) {
  const std::vector<std::string> args{"http", "3000", "--subdomain", " with blanks ", "--inspect",
                                      "4040", "--json"};
  {
    // The value with leading and trailing blanks must come back as a single argument, exactly as
    // given.
    Child child(args, env({{"TAVLIN_DEV_SCENARIO", "echo,ready"},
                           {"TAVLIN_HOME", "/tmp/x/cli-home"},
                           {"TAVLIN_TOKEN", "tvl_secret"}}));
    const Json echo = parse(child.read_line());
    EXPECT_EQ(echo.dump(), Json({{"status", "echo"},
                                 {"args", args},
                                 {"env", {{"TAVLIN_HOME", "/tmp/x/cli-home"},
                                          {"TAVLIN_TOKEN", "tvl_secret"}}}})
                               .dump());
    EXPECT_EQ(parse(child.read_line())["status"], "ready");
    // Without an exit step the client keeps running after ready; the Child destructor kills it.
    EXPECT_TRUE(child.running());
  }
  {
    Child child({"tcp", "22", "--json"}, env({{"TAVLIN_DEV_SCENARIO", "echo"}}));
    const Json echo = parse(child.read_line());
    // Variables that are not set are echoed as null.
    EXPECT_EQ(echo["env"].dump(), R"({"TAVLIN_HOME":null,"TAVLIN_TOKEN":null})");
  }
  {
    // Bytes that are not UTF-8 must not stop the echo.
    Child child({"http", "3000", "--domain", "bad\xff", "--json"},
                env({{"TAVLIN_DEV_SCENARIO", "echo,exit"}}));
    const int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto lines = child.remaining_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Index 3 is the --domain value; the invalid byte 0xff becomes U+FFFD, encoded EF BF BD.
    EXPECT_EQ(Json::parse(lines[0])["args"][3], "bad\xEF\xBF\xBD");
  }
}

TEST_F(DevClient, ErrorLineThenKeepsRunningOrExits) {
  {
    Child child({"tcp", "22", "--json"},
                env({{"TAVLIN_DEV_SCENARIO", "error"},
                     {"TAVLIN_DEV_ERROR_MESSAGE", "subdomain \"x\" is taken"}}));
    // The quotes in the message come back escaped inside the JSON string.
    EXPECT_EQ(parse(child.read_line()).dump(),
              R"({"status":"error","message":"subdomain \"x\" is taken"})");
    EXPECT_TRUE(child.waits_for_a_signal());
  }
  {
    Child child({"tcp", "22", "--json"},
                env({{"TAVLIN_DEV_SCENARIO", "error,exit"}, {"TAVLIN_DEV_EXIT_CODE", "1"}}));
    const int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    const auto lines = child.remaining_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Without TAVLIN_DEV_ERROR_MESSAGE the default message is printed.
    EXPECT_EQ(lines[0], R"({"status":"error","message":"stand-in client failure"})");
  }
}

TEST_F(DevClient, NoiseAndBadStderrBeforeReady) {
  Child child({"http", "3000", "--json"},
              env({{"TAVLIN_DEV_SCENARIO", "noise,stderr,ready,exit"}}));
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = child.remaining_lines();
  // The noise step yields five lines: connecting as JSON, a plain-text line, an empty line,
  // registering, and three blanks; the sixth is ready.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], R"({"status":"connecting","target":"127.0.0.1:3000"})");
  EXPECT_FALSE(Json::accept(lines[1]));
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], R"({"status":"registering"})");
  EXPECT_EQ(lines[4], "   ");
  EXPECT_EQ(Json::parse(lines[5])["status"], "ready");
  // Stderr keeps the raw 0xff byte and ends with a newline.
  EXPECT_NE(child.err().find('\xff'), std::string::npos);
  EXPECT_EQ(child.err().back(), '\n');
}

TEST_F(DevClient, FloodKeepsCountAndOrder) {
  // 50,000 lines of roughly 25 bytes fill the 64 KiB write chunk many times over, and only keep
  // moving because finish drains the pipe while the child writes.
  constexpr int count = 50'000;
  Child child({"http", "3000", "--json"},
              env({{"TAVLIN_DEV_SCENARIO", "flood,ready,exit"},
                   {"TAVLIN_DEV_FLOOD_LINES", std::to_string(count)}}));
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = child.remaining_lines();
  // One more line for the ready step that follows the flood.
  ASSERT_EQ(lines.size(), count + 1u);
  for (int i = 0; i < count; ++i) {
    const Json line = Json::parse(lines[static_cast<std::size_t>(i)]);
    ASSERT_EQ(line["status"], "flood");
    ASSERT_EQ(line["n"], i + 1);
  }
  EXPECT_EQ(Json::parse(lines.back())["status"], "ready");
}

TEST_F(DevClient, EventFloodAlternatesErrorAndReadyLinesAtItsRate) {
  Child child({"http", "3000", "--json"},
              env({{"TAVLIN_DEV_SCENARIO", "event-flood,exit"},
                   {"TAVLIN_DEV_FLOOD_RATE", "1000"},
                   {"TAVLIN_DEV_FLOOD_MS", "200"}}));
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = child.remaining_lines();
  // At 1000 lines a second for 200 ms the client writes in 20 rounds of 10 ms, each due 1000 × 10
  // / 1000 = 10 more lines: 200 event lines plus the flood-done line.
  ASSERT_EQ(lines.size(), 201u);
  for (std::size_t i = 0; i < 200; ++i) {
    const Json line = Json::parse(lines[i]);
    // Index i holds line N = i + 1, so even indexes are the odd, error-carrying lines.
    if (i % 2 == 0) {
      ASSERT_EQ(line["message"], "stand-in flood error " + std::to_string(i + 1));
    } else {
      ASSERT_EQ(line["status"], "ready");
      ASSERT_EQ(line["url"], "http://127.0.0.1:3000");
    }
  }
  EXPECT_EQ(Json::parse(lines.back()), (Json{{"status", "flood-done"}, {"lines", 200}}));
}

TEST_F(DevClient, ExitsOnItsOwnWithCode) {
  struct Case {
    std::string scenario;
    std::string code;
    std::size_t lines;
  };
  // "exit" alone prints nothing; the blank in "ready, exit" is trimmed; 255 is the highest code
  // accepted.
  const std::vector<Case> cases{{"exit", "7", 0}, {"ready,exit", "0", 1}, {"ready, exit", "255", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Child child({"http", "3000", "--json"},
                env({{"TAVLIN_DEV_SCENARIO", c.scenario},
                     {"TAVLIN_DEV_EXIT_CODE", c.code},
                     {"TAVLIN_DEV_EXIT_DELAY_MS", "20"}}));
    const int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), std::stoi(c.code));
    EXPECT_EQ(child.remaining_lines().size(), c.lines);
  }
}

TEST_F(DevClient, RejectsBadArgumentsAndSettingsWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    Env extra;
    std::string message_part;
  };
  // "--port" fails as an unknown first argument; 65536 overflows the 16-bit port and "-1" does not
  // parse as an unsigned number; EXIT_CODE 256 exceeds its limit of 255. "ready,dance" is rejected
  // while the whole scenario is read, so not even the ready line is printed.
  const std::vector<Case> cases{
      {{"--port", "3000"}, {}, "'--port'"},
      {{"http", "3000", "--verbose", "--json"}, {}, "'--verbose'"},
      {{}, {}, "missing protocol"},
      {{"udp", "53", "--json"}, {}, "'udp'"},
      {{"http"}, {}, "missing local port"},
      {{"http", "65536", "--json"}, {}, "'65536'"},
      {{"http", "-1", "--json"}, {}, "'-1'"},
      {{"http", "3000", "--inspect", "x", "--json"}, {}, "'x'"},
      {{"http", "3000", "--domain"}, {}, "--domain needs a value"},
      {{"http", "3000", "--json"}, {{"TAVLIN_DEV_SCENARIO", "ready,dance"}}, "'dance'"},
      {{"http", "3000", "--json"}, {{"TAVLIN_DEV_EXIT_CODE", "256"}}, "TAVLIN_DEV_EXIT_CODE"},
      {{"http", "3000", "--json"}, {{"TAVLIN_DEV_EXIT_CODE", "-1"}}, "TAVLIN_DEV_EXIT_CODE"},
      {{"http", "3000", "--json"}, {{"TAVLIN_DEV_FLOOD_LINES", "many"}}, "TAVLIN_DEV_FLOOD_LINES"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_part);
    Child child(c.args, env(c.extra));
    const int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status));
    // Status 2 is the usage-error exit that every one of these rejections takes.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_TRUE(child.remaining_lines().empty());
    EXPECT_NE(child.err().find(c.message_part), std::string::npos) << child.err();
  }
}

}  // namespace
