#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavlin_shell/log.hpp"
#include "tavlin_shell/runtime.hpp"
#include "tavlin_shell/sidecar.hpp"
#include "tavlin_test/processes.hpp"
#include "piped_child.hpp"
#include "script_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavlin_shell;
using namespace std::chrono_literals;

namespace {

class SidecarTest : public ::testing::Test {
 protected:
  // As the application does: the workers end here, so that no task still holding the runtime on
  // a worker is the one to release it.
  ~SidecarTest() override { runtime_->shutdown(); }

  fs::path script(const std::string& body) const { return dir_.script(body); }

  // Every event until the channel closes, taken through the runtime.
  std::vector<CommandEvent> collect(EventReceiver events) {
    struct Sink {
      std::mutex mutex;
      std::condition_variable done_cv;
      std::vector<CommandEvent> events;
      bool done = false;
    };
    auto sink = std::make_shared<Sink>();
    auto receiver = std::make_shared<EventReceiver>(std::move(events));
    auto step = std::make_shared<std::function<void()>>();
    *step = [this, sink, receiver, step] {
      receiver->async_recv(runtime_, [sink, step](std::optional<CommandEvent> event) {
        std::unique_lock lock(sink->mutex);
        if (!event) {
          sink->done = true;
          sink->done_cv.notify_all();
          return;
        }
        sink->events.push_back(std::move(*event));
        lock.unlock();
        (*step)();
      });
    };
    (*step)();
    std::unique_lock lock(sink->mutex);
    EXPECT_TRUE(sink->done_cv.wait_for(lock, 20s, [&] { return sink->done; }));
    *step = nullptr;  // breaks the cycle
    return sink->events;
  }

  // The next event, waited for up to five seconds; outer nullopt when none came.
  static std::optional<std::optional<CommandEvent>> next_event(EventReceiver& events) {
    auto event = events.try_recv();
    for (int i = 0; i < 500 && !event; ++i) {
      std::this_thread::sleep_for(10ms);
      event = events.try_recv();
    }
    return event;
  }

  ScriptDir dir_{"sidecar_test_"};
  std::shared_ptr<Runtime> runtime_ = Runtime::create(2);
};

std::string stdout_text(const std::vector<CommandEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    if (auto* line = std::get_if<StdoutLine>(&event)) text += line->bytes;
  }
  return text;
}

// Whether `pid` ends within two seconds; a zombie nobody reaps has ended.
bool ends(pid_t pid) { return tavlin_test::ends_within(pid, 2s); }

// sidecar_parent run with `mode`, its standard output on a pipe.
struct Parent : PipedChild {
  explicit Parent(const std::string& mode, const std::string& client = "", const std::string& next = "")
      : PipedChild(arguments(mode, client, next)) {}
  static std::vector<std::string> arguments(const std::string& mode, const std::string& client,
                                            const std::string& next) {
    std::vector<std::string> args{SIDECAR_PARENT, mode};
    for (const std::string* extra : {&client, &next}) {
      if (!extra->empty()) args.push_back(*extra);
    }
    return args;
  }

  // Its wait status once it has ended (up to five seconds), or -1.
  int status() {
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

}  // namespace

TEST_F(SidecarTest, DeliversLinesWithTheirEndsAndTerminatedLast) {
  auto command = SidecarCommand(script("printf 'one\\ntwo\\r\\n'; printf 'err\\n' >&2; printf 'tail'; exit 3"));
  auto spawned = command.spawn();
  ASSERT_TRUE(spawned) << spawned.error();
  auto events = collect(std::move(spawned->events));
  ASSERT_GE(events.size(), 5u);
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    if (auto* line = std::get_if<StdoutLine>(&events[i])) out.push_back(line->bytes);
    if (auto* line = std::get_if<StderrLine>(&events[i])) err.push_back(line->bytes);
  }
  EXPECT_THAT(out, ::testing::ElementsAre("one\n", "two\r\n", "tail"));
  EXPECT_THAT(err, ::testing::ElementsAre("err\n"));
  auto* end = std::get_if<Terminated>(&events.back());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->code, 3);
  EXPECT_EQ(end->signal, std::nullopt);
}

// A line without end must not take the memory of the process: it is cut at kMaxLineBytes, the
// rest is dropped, one log line says so, and the lines after it arrive as they are.
TEST_F(SidecarTest, AnOverLongLineIsCutAndTheRestOfItDropped) {
  const std::string endless = "head -c 67108864 /dev/zero | tr '\\0' x";  // 64 MiB, no line end
  struct Case {
    std::string body;
    std::vector<std::size_t> out_sizes;  // the standard output lines' lengths, in order
    std::size_t err_size;                // the one standard error line's length, or 0
  };
  const Case cases[] = {
      {endless + "; printf '\\nafter\\n'", {kMaxLineBytes, 6}, 0},
      {endless, {kMaxLineBytes}, 0},
      {endless + " >&2; echo; echo after", {1, 6}, kMaxLineBytes},
      {"printf '%0" + std::to_string(kMaxLineBytes - 1) + "d\\n' 0", {kMaxLineBytes}, 0},  // just fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> log;
    std::mutex log_mutex;
    int sink = log::add_sink([&](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    });
    auto spawned = SidecarCommand(script(c.body)).spawn();
    ASSERT_TRUE(spawned);
    auto events = collect(std::move(spawned->events));
    log::remove_sink(sink);
    std::vector<std::size_t> out_sizes;
    std::size_t err_size = 0;
    for (const auto& event : events) {
      if (auto* line = std::get_if<StdoutLine>(&event)) out_sizes.push_back(line->bytes.size());
      if (auto* line = std::get_if<StderrLine>(&event)) err_size = line->bytes.size();
    }
    EXPECT_EQ(out_sizes, c.out_sizes);
    EXPECT_EQ(err_size, c.err_size);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<Terminated>(events.back()));
    bool cut = c.out_sizes.front() == kMaxLineBytes && c.body.find("head") != std::string::npos;
    std::size_t warnings = 0;
    for (const auto& line : log) warnings += line.find("bytes: the rest of it was dropped") != std::string::npos;
    EXPECT_EQ(warnings, cut || c.err_size != 0 ? 1u : 0u);
  }
}

TEST_F(SidecarTest, ArgumentsStayWholeAndEnvironmentIsAddedToTheInheritedOne) {
  ::setenv("SIDECAR_TEST_INHERITED", "kept", 1);
  ::setenv("SIDECAR_TEST_REMOVED", "inherited", 1);
  auto command = SidecarCommand(script("for a in \"$@\"; do echo \"[$a]\"; done; echo \"$SIDECAR_TEST_INHERITED $ADDED "
                                       "${SIDECAR_TEST_REMOVED-removed}\"; pwd"));
  command.arg("two words").args({"--flag", ""}).env("ADDED", "x=y").env("ADDED", "last");
  command.env("SIDECAR_TEST_REMOVED", "added").env_remove("SIDECAR_TEST_REMOVED");
  auto spawned = command.spawn();
  ASSERT_TRUE(spawned);
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(stdout_text(collect(std::move(spawned->events))),
            "[two words]\n[--flag]\n[]\nkept last removed\n" + cwd + "\n");
}

TEST_F(SidecarTest, ANulInAnArgumentOrVariableStartsNothing) {
  using namespace std::string_literals;
  fs::path marker = dir_.path() / "ran";
  fs::path control = dir_.path() / "control";
  struct Case {
    std::function<void(SidecarCommand&)> add;
    std::string error;
  };
  const Case cases[] = {
      {[](SidecarCommand& c) { c.arg("ab\0--json"s); }, "argument 2 must not contain a NUL character"},
      {[](SidecarCommand& c) { c.env("TAVLIN_TOKEN", "tok\0en"s); },
       "the environment variable TAVLIN_TOKEN must not contain a NUL character"},
  };
  fs::path program = script("touch \"$1\"");
  for (const auto& c : cases) {
    auto command = SidecarCommand(program).arg(marker.string());
    c.add(command);
    auto spawned = command.spawn();
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error(), c.error);
  }
  // The same program started after them has run to its end; they never ran.
  auto started = SidecarCommand(program).arg(control.string()).spawn();
  ASSERT_TRUE(started);
  collect(std::move(started->events));
  EXPECT_TRUE(fs::exists(control));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SidecarTest, MissingProgramFailsWithTheSystemText) {
  auto spawned = SidecarCommand(dir_.path() / "absent").spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

TEST_F(SidecarTest, KillEndsTheChildWithSigkillAndLeavesNoZombie) {
  auto spawned = SidecarCommand(script("echo up; exec sleep 30")).spawn();
  ASSERT_TRUE(spawned);
  pid_t pid = spawned->child.pid();
  ASSERT_TRUE(spawned->child.kill());
  auto events = collect(std::move(spawned->events));
  auto* end = std::get_if<Terminated>(&events.back());
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_EQ(end->code, std::nullopt);
  // Reaped by the exit waiter; a kill after that touches nothing and still succeeds.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(spawned->child.kill());
}

// A wrapper script that does not exec the real program, or a client that starts a helper holding
// its pipes: the whole group ends with the client, and Terminated still comes.
TEST_F(SidecarTest, TheChildsWholeGroupEndsWithItAndTerminatedStillComes) {
  struct Case {
    const char* name;
    const char* body;  // prints the pid of the process that must end with the child first
    bool kill;         // else the child ends on its own
  };
  const Case cases[] = {
      {"helper holding the pipes, killed", "sleep 30 & echo $!; wait", true},
      {"wrapper without exec, killed", "sh -c 'echo $$; exec sleep 30'; echo after", true},
      {"helper holding the pipes, child exits", "sleep 30 & echo $!; read line; exit 0", false},
      // Left the group and the session, and its parent is gone: it hangs below the client only.
      {"helper in a session of its own, orphaned, killed", "setsid sh -c 'sleep 30 & echo $!'; exec sleep 30", true},
      // Moved to a group of its own, as job control does.
      {"helper in a group of its own, killed",
       "python3 -c 'import os; os.setpgid(0, 0); os.execvp(\"sleep\", [\"sleep\", \"30\"])' & echo $!; wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = SidecarCommand(script(c.body)).spawn();
    ASSERT_TRUE(spawned);
    auto first = next_event(spawned->events);
    ASSERT_TRUE(first && *first && std::holds_alternative<StdoutLine>(**first));
    pid_t descendant = std::stoi(std::get<StdoutLine>(**first).bytes);
    if (c.kill) {
      ASSERT_TRUE(spawned->child.kill());
    } else {
      ChildHandle released = std::move(spawned->child);  // closes its stdin: `read` returns
    }
    auto events = collect(std::move(spawned->events));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(std::holds_alternative<Terminated>(events.back()));
    EXPECT_TRUE(ends(descendant));
  }
}

TEST_F(SidecarTest, ChildInheritsOnlyTheStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  auto spawned = SidecarCommand(script("ls /proc/self/fd")).spawn();
  ::close(leaked);
  ASSERT_TRUE(spawned);
  // ls itself opens one descriptor for the listing.
  std::string listing = stdout_text(collect(std::move(spawned->events)));
  int count = 0;
  for (char c : listing) count += c == '\n';
  EXPECT_LE(count, 4) << listing;
}

TEST_F(SidecarTest, ReleasingTheHandleClosesStdinWithoutKilling) {
  auto spawned = SidecarCommand(script("cat; echo stdin-closed")).spawn();
  ASSERT_TRUE(spawned);
  { ChildHandle released = std::move(spawned->child); }
  auto events = collect(std::move(spawned->events));
  EXPECT_EQ(stdout_text(events), "stdin-closed\n");
  EXPECT_EQ(std::get<Terminated>(events.back()).code, 0);
}

TEST_F(SidecarTest, DroppedReceiverNeitherKillsNorBlocksTheChild) {
  fs::path marker = dir_.path() / "finished";
  // Far more output than a pipe holds: the child only finishes when somebody keeps reading.
  auto spawned = SidecarCommand(script("i=0; while [ $i -lt 20000 ]; do echo line-$i; i=$((i+1)); done; touch " +
                                       marker.string())).spawn();
  ASSERT_TRUE(spawned);
  { EventReceiver dropped = std::move(spawned->events); }
  for (int i = 0; i < 400 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(SidecarTest, ManyLinesArriveInOrderThroughTheBoundedChannel) {
  auto spawned = SidecarCommand(script("seq 1 50000")).spawn();
  ASSERT_TRUE(spawned);
  auto events = collect(std::move(spawned->events));
  ASSERT_EQ(events.size(), 50001u);
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ(std::get<StdoutLine>(events[i]).bytes, std::to_string(i + 1) + "\n");
  }
  EXPECT_TRUE(std::holds_alternative<Terminated>(events.back()));
}

TEST_F(SidecarTest, AChildNeverOutlivesTheProcessThatStartedIt) {
  struct Case {
    const char* mode;
    int signal;  // sent to the parent once the child runs; 0 for none
  };
  const Case cases[] = {
      {"exit", 0}, {"quick-exit", 0}, {"abort", 0}, {"exec", 0},  // the process replaced, as by a restart
      {"wait", SIGKILL}, {"wait", SIGQUIT}, {"wait", SIGTERM}, {"wait", SIGINT}, {"wait", SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.signal));
    Parent parent(c.mode);
    ASSERT_GT(parent.pid, 0);
    std::string child = parent.line();
    ASSERT_FALSE(child.empty());
    if (c.signal != 0) ::kill(parent.pid, c.signal);
    EXPECT_TRUE(ends(std::stoi(child)));
  }
}

TEST_F(SidecarTest, TerminatingSignalsRunTheProcessEndHookThenEndTheProcessAsTheSignalWould) {
  // The client starts a helper: the hook's kill ends it too.
  fs::path helper = dir_.path() / "helper";
  fs::path client = script("sleep 30 & echo $! > " + helper.string() + "; exec sleep 30");
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    fs::remove(helper);
    Parent parent("hook", client.string());
    std::string child = parent.line();
    ASSERT_FALSE(child.empty());
    std::string helper_pid;
    for (int i = 0; i < 500 && helper_pid.empty(); ++i) {
      std::this_thread::sleep_for(10ms);
      std::ifstream(helper) >> helper_pid;
    }
    ASSERT_FALSE(helper_pid.empty());
    ::kill(parent.pid, sig);
    EXPECT_EQ(parent.line(), "hook");
    int status = parent.status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(ends(std::stoi(child)));
    EXPECT_TRUE(ends(std::stoi(helper_pid)));
  }
}

// The restart after an update: the new image inherits no child (it would never reap it) and no
// descriptor above 2; the client's helper ends too.
TEST_F(SidecarTest, ARestartLeavesNoChildAndNoDescriptorBehind) {
  fs::path helper = dir_.path() / "helper";
  fs::path client = dir_.path() / "client";
  std::ofstream(client) << "#!/bin/sh\nsleep 30 & echo $! > " << helper.string() << "\nexec sleep 30\n";
  fs::path report = dir_.path() / "report";
  std::ofstream(report) << "#!/bin/sh\n"
                           "[ -e /proc/$$/fd/40 ] && echo 'descriptor 40 inherited' || echo 'no descriptor'\n"
                           "[ -e /proc/$1 ] && echo 'client left' || echo 'client gone'\n"
                           "exec sleep 30\n";
  for (const fs::path& path : {client, report}) fs::permissions(path, fs::perms::owner_all);
  Parent parent("restart", client.string(), report.string());
  std::string child = parent.line();
  ASSERT_FALSE(child.empty());
  EXPECT_EQ(parent.line(), "no descriptor");
  EXPECT_EQ(parent.line(), "client gone");
  std::string helper_pid;
  std::ifstream(helper) >> helper_pid;
  // Started only if the client got that far before the restart.
  if (!helper_pid.empty()) {
    EXPECT_TRUE(ends(std::stoi(helper_pid)));
  }
}

// Every thread of the sidecar carries its name while it has work, and none stays once the last
// child has ended.
TEST_F(SidecarTest, ItsThreadsAreNamedAndEndWithTheLastChild) {
  auto names = [] {
    std::multiset<std::string> found;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::string name;
      std::getline(std::ifstream(task.path() / "comm"), name);
      if (name == kSpawnerThreadName || name == kStdoutThreadName || name == kStderrThreadName ||
          name == kExitThreadName) {
        found.insert(name);
      }
    }
    return found;
  };
  auto spawned = SidecarCommand(script("echo up; exec sleep 30")).spawn();
  ASSERT_TRUE(spawned);
  const std::multiset<std::string> working{kSpawnerThreadName, kStdoutThreadName, kStderrThreadName, kExitThreadName};
  std::multiset<std::string> named = names();  // each thread names itself as it starts
  for (int i = 0; i < 500 && named != working; ++i) {
    std::this_thread::sleep_for(10ms);
    named = names();
  }
  EXPECT_EQ(named, working);
  ASSERT_TRUE(spawned->child.kill());
  collect(std::move(spawned->events));
  std::multiset<std::string> left = names();
  for (int i = 0; i < 500 && !left.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    left = names();
  }
  EXPECT_TRUE(left.empty()) << left.size();
  // A new start after that makes its thread again.
  auto again = SidecarCommand(script("echo again")).spawn();
  ASSERT_TRUE(again);
  EXPECT_EQ(stdout_text(collect(std::move(again->events))), "again\n");
}

TEST_F(SidecarTest, AChildOutlivesTheThreadThatStartedIt) {
  std::optional<Spawned> spawned;
  std::thread([&] {
    auto started = SidecarCommand(script("read line; echo alive; exec sleep 30")).spawn();
    if (started) spawned.emplace(std::move(started).value());
  }).join();
  ASSERT_TRUE(spawned);
  pid_t pid = spawned->child.pid();
  // Its stdin closes now, after the thread's end: only a living child answers.
  { ChildHandle released = std::move(spawned->child); }
  auto first = next_event(spawned->events);
  ASSERT_TRUE(first && *first && std::holds_alternative<StdoutLine>(**first));
  EXPECT_EQ(std::get<StdoutLine>(**first).bytes, "alive\n");
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  auto events = collect(std::move(spawned->events));
  EXPECT_EQ(std::get<Terminated>(events.back()).signal, SIGKILL);
}
