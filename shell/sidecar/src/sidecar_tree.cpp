// Reading the process tree from /proc and ending a subtree.
#include "sidecar_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_base/fd.hpp"

namespace tavlin_shell::detail {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The parent and the state letter of `pid`, from /proc/<pid>/stat; false once it is gone. The
// name in the line is in parentheses and may hold anything, so the fields are read after the last one.
bool read_stat(pid_t pid, pid_t& parent, char& state) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  tavlin_base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char text[512];
  ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return false;
  std::string_view line(text, static_cast<std::size_t>(got));
  std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 >= line.size()) return false;
  state = line[close + 2];
  std::string_view rest = line.substr(close + 4);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  return ec == std::errc{};
}

// Parent -> children, for every process that has not ended (zombies are left out).
std::multimap<pid_t, pid_t> living_tree() {
  std::multimap<pid_t, pid_t> children;
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    std::string_view name(entry->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc{} || end != name.data() + name.size()) continue;
    pid_t parent = 0;
    char state = 0;
    if (read_stat(pid, parent, state) && state != 'Z' && state != 'X') children.emplace(parent, pid);
  }
  return children;
}

}  // namespace

void kill_descendants(pid_t root) {
  // Each pass ends at least one process or stops; the bound only guards against a tree that
  // forks faster than it can be read.
  for (int pass = 0; pass < 64; ++pass) {
    std::multimap<pid_t, pid_t> tree = living_tree();
    std::vector<pid_t> found;
    std::vector<pid_t> parents{root};
    while (!parents.empty()) {
      pid_t parent = parents.back();
      parents.pop_back();
      auto [first, last] = tree.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        found.push_back(it->second);
        parents.push_back(it->second);
      }
    }
    if (found.empty()) return;
    for (pid_t pid : found) ::kill(pid, SIGKILL);
  }
}

}  // namespace tavlin_shell::detail
