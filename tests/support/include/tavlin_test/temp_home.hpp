#pragma once
// HOME and every XDG variable pointed into a fresh temporary directory, removed at the end.
// Not thread-safe: it changes the process environment; build it before any thread reads it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavlin_test {

class TempHome {
 public:
  enum class Dirs { Made, Absent };

  // With Dirs::Absent the variables name directories that do not exist yet, so a test can see
  // what the code creates by itself.
  explicit TempHome(Dirs dirs = Dirs::Made) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavlin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    point("HOME", root_ / "home", dirs);
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR"}) {
      point(name, root_ / name, dirs);
    }
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "XDG_DATA_HOME" / "dev.tavlin.desktop"; }
  std::filesystem::path cli_home() const { return data_dir() / "cli-home"; }
  // Leaves the process without a data directory.
  void forget() const {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
  }

 private:
  static void point(const char* name, const std::filesystem::path& dir, Dirs dirs) {
    if (dirs == Dirs::Made) {
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
    }
    ::setenv(name, dir.c_str(), 1);
  }

  std::filesystem::path root_;
};

}  // namespace tavlin_test
