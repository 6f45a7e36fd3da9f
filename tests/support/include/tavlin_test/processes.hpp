#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavlin_test {

// The whole of a /proc file; "" when the process is gone, even in the middle of the read
// (std::ifstream throws then).
inline std::string read_proc(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
inline bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
  std::size_t name_end = text.rfind(") ");
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'Z';
}

inline bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Asks `pid` to end, kills it when it has not within five seconds, and reaps it.
inline void terminate(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!ends_within(pid, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_proc(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

// The child of `parent` that runs `program`, if one does.
inline std::optional<pid_t> child_running(pid_t parent, const std::filesystem::path& program) {
  std::error_code error;
  std::filesystem::path wanted = std::filesystem::canonical(program, error);
  for (pid_t child : children_of(parent)) {
    if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == wanted) return child;
  }
  return std::nullopt;
}

// Who a child runs as: this process's user unless a test picks another.
struct Account {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
};

// Runs `argv` as `account` with `env` added (an empty value unsets), its output appended to
// `log`; the child's id.
inline pid_t spawn(const Account& account, const std::map<std::string, std::string>& env,
                   const std::filesystem::path& log, std::vector<std::string> argv) {
  pid_t child = ::fork();
  if (child == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    if (account.uid != ::getuid()) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) ::_exit(126);
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return child;
}
inline pid_t spawn(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                   std::vector<std::string> argv) {
  return spawn(Account{}, env, log, std::move(argv));
}

}  // namespace tavlin_test
