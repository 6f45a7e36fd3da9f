#pragma once
// Child processes for the end-to-end checks: the harness, run to its end on a file of input lines,
// and the stand-in account service, kept running while the harness talks to it.
//
// Threads: single-threaded use. Each object owns its child and ends it (SIGTERM, then SIGKILL) when
// it goes, so a failing check leaves no process behind.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlin_e2e {

using Json = nlohmann::ordered_json;

struct HarnessRun {
  int status = -1;         // exit status, or -1 when it had to be killed
  std::vector<Json> lines;  // every stdout line, parsed
  std::string raw;          // stdout as written
};

// Runs `executable` with `args`, stdin the given lines, in `dir` (which receives in/out files),
// environment inherited. Killed after `limit`.
HarnessRun run_harness(const std::string& executable, const std::vector<std::string>& args,
                       const std::vector<std::string>& input, const std::filesystem::path& dir,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

class ServiceProcess {
 public:
  // Writes `script` to `dir`/script.json and starts the service on it; throws when it does not
  // announce its port within a few seconds.
  ServiceProcess(const std::string& executable, const Json& script, const std::filesystem::path& dir);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stops the service (once) and answers every request it reported, in order of arrival.
  const std::vector<Json>& requests();

 private:
  void stop();

  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string pending_;
  std::vector<Json> requests_;
};

// The harness kept running: its input a pipe that stays open until closed, its output read as it
// comes. Killed (SIGKILL) and waited for when it goes, if it still runs.
class LiveHarness {
 public:
  LiveHarness(const std::string& executable, const std::vector<std::string>& args);
  ~LiveHarness();
  LiveHarness(const LiveHarness&) = delete;
  LiveHarness& operator=(const LiveHarness&) = delete;

  pid_t pid() const { return pid_; }
  void send(const std::string& line);
  // The first output line from now on that `match` accepts, or nothing after `limit`.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Its wait status once it has ended, or -1 after `limit`.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The processes of this user whose environment holds `entry` ("NAME=VALUE") and whose program is
// named `program`.
std::vector<pid_t> processes_with(const std::string& program, const std::string& entry);
// Whether `pid` has ended within `limit` (a zombie nobody reaps has ended).
bool ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3));

// The value of header `name` (case-insensitive) in a request line of the service, or "" if absent.
std::string header(const Json& request, const std::string& name);
bool has_header(const Json& request, const std::string& name);

}  // namespace tavlin_e2e
