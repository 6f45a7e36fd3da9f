#pragma once
// A directory of the running test's own, removed when the test ends, and the shell scripts the
// sidecar runs, written into it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

class ScriptDir {
 public:
  // Named after `prefix`, this process and the test, so that parallel runs never share it.
  explicit ScriptDir(const std::string& prefix)
      : path_(std::filesystem::temp_directory_path() /
              (prefix + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~ScriptDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A shell script as the program.
  std::filesystem::path script(const std::string& body) const {
    std::filesystem::path program = path_ / "prog";
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
  }

 private:
  std::filesystem::path path_;
};
