#pragma once
// What the desktop tests do beside the application: see whether a program is installed, run a
// command-line tool and read what it printed, read a file whole, and wait for a condition with a
// bound.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>

namespace tavlin_test {

inline bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// What `command` printed on standard output ("" when it could not be started).
inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  return output;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes /tmp/tavlin-<name>-XXXXXX with a home and the XDG directories in it (the runtime one its
// owner's alone) and answers it; `variables` gets each variable with the directory it names.
inline std::filesystem::path session_dirs(const std::string& name, std::map<std::string, std::string>& variables) {
  std::string pattern = "/tmp/tavlin-" + name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path root = pattern;
  for (auto [variable, sub] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},
                               {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                               {"XDG_RUNTIME_DIR", "run"}}) {
    std::filesystem::create_directories(root / sub);
    variables[variable] = (root / sub).string();
  }
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return root;
}
// The same, with the variables set in this process's environment.
inline std::filesystem::path session_dirs(const std::string& name) {
  std::map<std::string, std::string> variables;
  std::filesystem::path root = session_dirs(name, variables);
  for (const auto& [variable, dir] : variables) ::setenv(variable.c_str(), dir.c_str(), 1);
  return root;
}

// Whether `ready()` holds within `timeout`; it returns as soon as it does, so a generous bound
// costs only the failing case its time.
template <class Predicate>
bool eventually(Predicate ready, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

}  // namespace tavlin_test
