// One instance per user session, with the real executable on a virtual X server and a private
// session bus: a second launch hands over to the running application, which shows its panel, and
// ends with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "stand_ins.hpp"
#include "tavlin_test/temp_home.hpp"
#include "tavlin_test/desktop.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_test::eventually;
using tavlin_test::read_file;
using tavlin_test::run;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// One launch of the executable, its output in `output`.
struct Launch {
  pid_t pid = -1;
  std::optional<int> status;

  Launch(const fs::path& executable, const fs::path& output) {
    pid = fork();
    if (pid == 0) {
      int log = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      execl(executable.c_str(), executable.filename().c_str(), nullptr);
      _exit(127);
    }
  }
  ~Launch() {
    if (pid > 0 && !status) {
      kill(pid, SIGTERM);
      ended(10s);
    }
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  bool ended(std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          int raw = 0;
          if (!status && waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
          return status.has_value();
        },
        timeout);
  }
};

bool panel_shown() { return !run("xdotool search --onlyvisible --name '^Tavlin$' 2>/dev/null").empty(); }

// A home of its own, the desktop's stand-ins, and a first instance whose tray icon is up.
class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    unsetenv("WAYLAND_DISPLAY");
    stand_ins.emplace();
    first.emplace(executable, home.root() / "first.out");
    ASSERT_TRUE(stand_ins->wait([](auto& items, auto&) { return !items.empty(); }, 30s))
        << read_file(home.root() / "first.out");
  }

  static fs::path bin_dir() {
    const char* dir = std::getenv("TAVLIN_BIN_DIR");
    return dir != nullptr ? dir : ".";
  }

  tavlin_test::TempHome home;
  const fs::path executable = bin_dir() / "tavlin_desktop";
  const fs::path log_file = home.root() / "XDG_STATE_HOME" / "dev.tavlin.desktop" / "Tavlin.log";
  std::optional<tavlin_test::StandIns> stand_ins;
  std::optional<Launch> first;
};

TEST_F(SingleInstance, ASecondLaunchShowsTheRunningInstancesPanelAndEndsWithStatusZero) {
  ASSERT_FALSE(panel_shown()) << "the panel starts hidden";

  Launch second(executable, home.root() / "second.out");
  ASSERT_TRUE(second.ended(30s)) << "the second launch still runs";
  EXPECT_EQ(*second.status, 0) << read_file(home.root() / "second.out");
  EXPECT_NE(read_file(home.root() / "second.out").find("Tavlin is already running: its panel is shown."),
            std::string::npos)
      << read_file(home.root() / "second.out");
  EXPECT_TRUE(eventually(panel_shown)) << "the first instance never showed its panel";

  // The second started nothing of its own: no tray icon, no start-up line, and the first runs on.
  EXPECT_FALSE(first->ended(0ms));
  EXPECT_EQ(stand_ins->items().size(), 1u);
  EXPECT_EQ(count(read_file(log_file), "[tavlin_desktop_lib][INFO] Tavlin v"), 1u) << read_file(log_file);
}

// A first instance that hangs (here: stopped) is not joined by a second one: a later launch
// waits a few seconds, says on standard error that the running one does not answer, and ends
// with a failure status, having started nothing.
TEST_F(SingleInstance, ALaunchBesideAHungInstanceSaysSoAndStartsNothing) {
  ASSERT_EQ(kill(first->pid, SIGSTOP), 0);

  Launch second(executable, home.root() / "second.out");
  // Well under the bus's 25 s default, which the launch used to wait out before starting anew.
  const bool ended = second.ended(15s);
  kill(first->pid, SIGCONT);
  ASSERT_TRUE(ended) << "the launch beside a hung instance still runs";
  const std::string said = read_file(home.root() / "second.out");
  EXPECT_NE(*second.status, 0) << said;
  EXPECT_NE(said.find("Tavlin is already running, but the running instance (process " + std::to_string(first->pid) +
                      ") does not answer"),
            std::string::npos)
      << said;
  EXPECT_EQ(stand_ins->items().size(), 1u);
  EXPECT_EQ(count(read_file(log_file), "[tavlin_desktop_lib][INFO] Tavlin v"), 1u) << read_file(log_file);
  EXPECT_FALSE(first->ended(0ms)) << "the first instance ended";
}

}  // namespace
