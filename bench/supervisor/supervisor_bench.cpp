// bench_supervisor [LINES] [ROUNDS]: the development client floods LINES stdout lines and exits.
// Measured from start to end, median of ROUNDS:
//   pipe        the client piped through cat to /dev/null
//   supervisor  the client started by start_tunnel, every line parsed and emitted as an event,
//               until tavlin://stopped
// Prints lines per second for both and the supervisor's share of the pipe's rate.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "startup/application.hpp"
#include "tavlin_shell/assets.hpp"
#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/log.hpp"
#include "tunnel/tunnel.hpp"

// Passed to posix_spawn, so the client gets this process's environment, including the HOME and
// TAVLIN_DEV_* values set in main.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times a shell that runs the client with its output piped through cat, shell start included.
// Returns -1 if the spawn fails; the exit status is not checked.
double pipe_round() {
  std::string script = "exec \"" + (fs::path(TAVLIN_BIN_DIR) / "tavlin").string() + "\" http 3000 --json | cat > /dev/null";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds_since(start);
}

// Shared between the event observer and supervisor_round. lines is an atomic counted with relaxed
// order; done is read and written only under the mutex, and done_cv signals it.
struct Counter {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::atomic<long> lines{0};
  bool done = false;
};

double supervisor_round(tavlin_shell::App& app, Counter& counter) {
  {
    // Reset before each start, so a done flag left from the previous round cannot end this round's
    // wait early.
    std::lock_guard lock(counter.mutex);
    counter.done = false;
    counter.lines = 0;
  }
  auto start = Clock::now();
  // HTTP on port 3000 with every optional field empty, the same target pipe_round gives the
  // client.
  auto started = tavlin_desktop_lib::tunnel::start_tunnel(app, app.state<tavlin_desktop_lib::tunnel::TunnelState>(),
                                                          {tavlin_desktop_core::Protocol::Http, 3000, {}, {}, {}, {}});
  if (!started) {
    std::fprintf(stderr, "start_tunnel: %s\n", started.error().c_str());
    return -1;
  }
  std::unique_lock lock(counter.mutex);
  counter.done_cv.wait(lock, [&] { return counter.done; });
  return seconds_since(start);
}

// Takes a copy and sorts it, and needs at least one value. Five values give index 2; four give
// index 2, the upper middle.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  // A throwaway home per process id, removed at the end, so the client's files stay out of the
  // real home.
  fs::path home = fs::temp_directory_path() / ("bench_supervisor_" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  // Each XDG directory is placed under that home, e.g. home/XDG_DATA_HOME.
  for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    ::setenv(name, (home / name).c_str(), 1);
  }
  ::setenv("TAVLIN_DEV_SCENARIO", "flood,exit", 1);
  ::setenv("TAVLIN_DEV_FLOOD_LINES", std::to_string(lines).c_str(), 1);
  // Turns off log output on stdout so it does not mix with the printed results.
  tavlin_shell::log::set_stdout_enabled(false);

  Counter counter;
  tavlin_shell::headless::Observers observers;
  observers.event = [&](const std::string& event, const tavlin_shell::Json&) {
    if (event == "tavlin://log") {
      counter.lines.fetch_add(1, std::memory_order_relaxed);
    } else if (event == "tavlin://stopped") {
      std::lock_guard lock(counter.mutex);
      counter.done = true;
      counter.done_cv.notify_all();
    }
  };
  // Built with an empty asset table, since no page is served here.
  auto context = tavlin_desktop_lib::build_context(tavlin_shell::assets::EmbeddedAssets({}));
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 1;
  }
  // The application as a start composes it, without the setup hook's tray and updater.
  auto backend = std::make_unique<tavlin_shell::headless::HeadlessBackend>(std::move(observers));
  auto builder = tavlin_desktop_lib::compose(*backend, std::make_shared<const tavlin_desktop_lib::AppContext>(std::move(context).value()), {});
  // Set to TAVLIN_BIN_DIR, the same directory pipe_round runs tavlin from.
  builder.resource_dir(TAVLIN_BIN_DIR);
  auto app = builder.build(std::move(backend));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }

  std::vector<double> pipe_times, supervisor_times;
  // Pipe and supervisor rounds alternate. A supervisor round whose event count differs from LINES
  // ends the run with status 1.
  for (int i = 0; i < rounds; ++i) {
    pipe_times.push_back(pipe_round());
    supervisor_times.push_back(supervisor_round(**app, counter));
    if (counter.lines.load() != lines) {
      std::fprintf(stderr, "lost lines: %ld of %ld\n", counter.lines.load(), lines);
      return 1;
    }
  }
  double pipe = median(pipe_times);
  double supervisor = median(supervisor_times);
  std::printf("lines                %ld (median of %d rounds)\n", lines, rounds);
  std::printf("pipe through cat     %.3f s  %12.0f lines/s\n", pipe, lines / pipe);
  std::printf("through supervisor   %.3f s  %12.0f lines/s\n", supervisor, lines / supervisor);
  // The pipe's time over the supervisor's time: pipe 0.5 s and supervisor 2.0 s give 25.0 %.
  std::printf("supervisor / pipe    %.1f %%\n", 100.0 * pipe / supervisor);
  (void)tavlin_desktop_lib::tunnel::stop_tunnel((*app)->state<tavlin_desktop_lib::tunnel::TunnelState>());
  // The tunnel is stopped and the app released before its temporary home is removed.
  app->reset();
  fs::remove_all(home);
  return 0;
}
