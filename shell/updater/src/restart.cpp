#include "tavlin_shell/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace tavlin_shell::updater {

tavlin_base::Result<ProcessImage> current_process_image() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return tavlin_base::fail("could not find the running executable: " + ec.message());
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) return tavlin_base::fail("could not read the process arguments");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ProcessImage image{std::move(exe), {}};
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    image.arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return image;
}

namespace {

// The processes this one started (the parent of a process is its thread group).
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
    std::size_t after_name = text.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(text.substr(after_name + 1));
    std::string state, ppid;
    if (fields >> state >> ppid && ppid == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

// The new image knows nothing of our children: each would stay as a zombie, a leader of its own
// group (a sidecar client) with whatever it started. End them all and reap them here.
void end_child_processes() {
  for (pid_t child : child_processes()) {
    ::kill(::getpgid(child) == child ? -child : child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Descriptors that libraries opened without close-on-exec must not pile up across restarts.
// Marked rather than closed, so that a failed exec leaves the process as it was.
void close_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  std::vector<int> open;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) open.push_back(fd);
  }
  for (int fd : open) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace

tavlin_base::Error restart(const ProcessImage& image) {
  // Nothing is ended for an exec that cannot work.
  if (::access(image.executable.c_str(), X_OK) != 0) {
    return tavlin_base::fail("could not restart " + image.executable.string() + ": " +
                std::error_code(errno, std::generic_category()).message());
  }
  end_child_processes();
  close_descriptors_on_exec();
  std::vector<std::string> arguments = image.arguments;
  if (arguments.empty()) arguments.push_back(image.executable.string());
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(image.executable.c_str(), argv.data());
  return tavlin_base::fail("could not restart " + image.executable.string() + ": " +
              std::error_code(errno, std::generic_category()).message());
}

}  // namespace tavlin_shell::updater
