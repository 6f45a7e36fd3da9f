/*
 * Starts and watches child processes for the end-to-end tests, using posix_spawn with stdin and
 * stdout wired to files or pipes. run_harness writes the input lines to a file, runs the child to
 * its end or kills it, then parses every output line. ServiceProcess takes the first line from the
 * child's pipe as its port and keeps the lines after it; stop() turns them into requests.
 * LiveHarness keeps a pipe open in each direction and matches output lines as they arrive. The
 * helpers find processes through /proc and look up request headers by name, ignoring case.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tavlin_test/processes.hpp"

extern char** environ;

namespace tavlin_e2e {
namespace {

// A descriptor of -1 adds no dup2, so the child inherits that stream. argv points into the strings
// of `all`, so `all` must outlive posix_spawn.
pid_t spawn(const std::string& executable, const std::vector<std::string>& args, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  std::vector<std::string> all{executable};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno. On failure no child exists, so
  // only the file actions need destroying.
  int failed = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + executable);
  return pid;
}

// Waits for `pid` up to `limit`; kills it when the limit passes. Answers its exit status or -1.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by a signal also answers -1, the same as a time-out.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads from `fd` until a newline is buffered or end of file or `limit`; false on time-out.
bool read_more(int fd, std::string& buffer, std::chrono::milliseconds limit, bool until_eof) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // This check runs before any read, so a newline that is already buffered returns at once
    // without touching `fd`.
    if (!until_eof && buffer.find('\n') != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back to the deadline check, which returns
    // false once no time is left.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file answers true in both modes. A read error answers `until_eof`. In line mode, end
    // of file without a newline still answers true, so callers must check the buffer themselves.
    if (n <= 0) return n == 0 || until_eof;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

HarnessRun run_harness(const std::string& executable, const std::vector<std::string>& args,
                       const std::vector<std::string>& input, const std::filesystem::path& dir,
                       std::chrono::milliseconds limit) {
  {
    std::ofstream file(dir / "in.jsonl", std::ios::trunc);
    for (const auto& line : input) file << line << '\n';
  }
  // With O_CLOEXEC the child gets these files only as its fds 0 and 1. The parent closes its own
  // copies right after spawning.
  int in = ::open((dir / "in.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open((dir / "out.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) throw std::runtime_error("cannot open the harness's files in " + dir.string());
  pid_t pid = spawn(executable, args, in, out);
  ::close(in);
  ::close(out);
  HarnessRun run;
  // The output file is read only after the child is reaped or killed, so it holds everything it
  // wrote.
  run.status = wait_for(pid, limit);
  std::ifstream file(dir / "out.jsonl");
  std::stringstream all;
  all << file.rdbuf();
  run.raw = all.str();
  std::istringstream lines(run.raw);
  // Json::parse throws on any line that is not valid JSON, and that failure reaches the caller.
  for (std::string line; std::getline(lines, line);) run.lines.push_back(Json::parse(line));
  return run;
}

ServiceProcess::ServiceProcess(const std::string& executable, const Json& script, const std::filesystem::path& dir) {
  std::ofstream(dir / "script.json", std::ios::trunc) << script.dump();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The child writes to the write end. The parent closes its copy so the read end sees end of file
  // once the child is gone.
  pid_ = spawn(executable, {(dir / "script.json").string()}, -1, fds[1]);
  ::close(fds[1]);
  out_ = fds[0];
  if (!read_more(out_, pending_, std::chrono::seconds(10), false)) {
    stop();
    throw std::runtime_error("the stand-in service did not announce its port");
  }
  std::size_t end = pending_.find('\n');
  // Only the first line is the port. Any request lines already read stay in pending_.
  port_ = std::stoi(pending_.substr(0, end));
  pending_.erase(0, end + 1);
}

ServiceProcess::~ServiceProcess() { stop(); }

void ServiceProcess::stop() {
  // pid_ is set to -1 below, so the second and later calls (from requests() and then the
  // destructor) do nothing.
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (wait_for(pid_, std::chrono::seconds(5)) == -1) ::kill(pid_, SIGKILL);
  pid_ = -1;
  // Reads until end of file, which arrives because the child has ended and no other copy of the
  // write end is open here.
  read_more(out_, pending_, std::chrono::seconds(5), true);
  ::close(out_);
  std::istringstream lines(pending_);
  for (std::string line; std::getline(lines, line);) requests_.push_back(Json::parse(line));
}

const std::vector<Json>& ServiceProcess::requests() {
  stop();
  return requests_;
}


LiveHarness::LiveHarness(const std::string& executable, const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The child reads in[0] and writes out[1]. The parent keeps in[1] for send and out[0] for
  // wait_for.
  pid_ = spawn(executable, args, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

LiveHarness::~LiveHarness() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  // wait() sets pid_ to -1 once the child is reaped, so a reaped child is not signalled here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void LiveHarness::send(const std::string& line) {
  std::string text = line + "\n";
  // A harness that already ended reads nothing more: the write fails, which the test then sees.
  signal(SIGPIPE, SIG_IGN);
  (void)!::write(in_, text.data(), text.size());
}

std::optional<Json> LiveHarness::wait_for(const std::function<bool(const Json&)>& match,
                                          std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered complete lines are consumed first. Lines that are not JSON, and lines `match`
    // rejects, are dropped for good.
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      Json line = Json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      if (!line.is_discarded() && match(line)) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::size_t before = pending_.size();
    // Stops once a read adds nothing and reports failure, that is, on a time-out.
    if (!read_more(out_, pending_, left, false) && pending_.size() == before) return std::nullopt;
  }
}

// Unlike the file's wait_for, this never kills on time-out. It returns the raw wait status, not
// the exit code.
int LiveHarness::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return status;
}

std::vector<pid_t> processes_with(const std::string& program, const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string name = process.path().filename().string();
    // Only directories with all-digit names are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink(process.path() / "exe", error);
    // A readlink that fails, for example on another user's process, skips that process.
    if (error || exe.filename() != program) continue;
    std::string environment = tavlin_test::read_proc(process.path() / "environ");
    std::istringstream entries(environment);
    // /proc environ entries are separated by NUL. Only an exact "NAME=VALUE" match counts.
    for (std::string item; std::getline(entries, item, '\0');) {
      if (item == entry) {
        found.push_back(std::stoi(name));
        break;
      }
    }
  }
  return found;
}

bool ends(pid_t pid, std::chrono::milliseconds limit) { return tavlin_test::ends_within(pid, limit); }

namespace {
// Compares byte by byte with tolower in the current locale, after checking that the lengths are
// equal.
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

bool has_header(const Json& request, const std::string& name) {
  // "headers" is an array of [name, value] pairs.
  return std::any_of(request["headers"].begin(), request["headers"].end(),
                     [&](const Json& pair) { return same_name(pair[0].get<std::string>(), name); });
}

std::string header(const Json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (same_name(pair[0].get<std::string>(), name)) return pair[1].get<std::string>();
  }
  // A missing header and an empty value both answer "", so use has_header to tell them apart.
  return "";
}

}  // namespace tavlin_e2e
