/*
 * Checks read_regular_file against a 64-byte limit: regular files and links to them up to the
 * limit are read, larger ones are refused, and FIFOs, devices and folders are refused without
 * blocking. A missing file yields its failure text and errno. A second test reads a /proc file
 * that announces no size.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavlin_base/file.hpp"
#include "tavlin_test/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_base::read_regular_file;

constexpr std::size_t kLimit = 64;

void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

TEST(ReadRegularFile, ReadsFilesUpToTheLimitAndRefusesWhatIsNotAFileWithoutWaiting) {
  tavlin_test::TempHome home;
  const fs::path dir = home.root();
  write(dir / "empty", "");
  write(dir / "full", std::string(kLimit, 'x'));
  write(dir / "over", std::string(kLimit + 1, 'x'));
  fs::create_symlink(dir / "full", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "folder");
  {
    // Four gigabytes that take no disk.
    std::ofstream sparse(dir / "sparse");
    // The stat size alone exceeds the limit, so the refusal comes before any read.
    ASSERT_EQ(::truncate((dir / "sparse").c_str(), 4LL << 30), 0);
  }

  struct Case {
    const char* name;
    // The cases expect no content when the read fails and an empty failure text when it succeeds.
    std::optional<std::string> content;
    std::string failure;
  };
  const Case cases[] = {
      {"empty", std::string(), ""},
      {"full", std::string(kLimit, 'x'), ""},
      {"link", std::string(kLimit, 'x'), ""},
      {"over", std::nullopt, "larger than 64 bytes"},
      {"sparse", std::nullopt, "larger than 64 bytes"},
      {"fifo", std::nullopt, "not a regular file"},
      {"zero", std::nullopt, "not a regular file"},
      {"folder", std::nullopt, "not a regular file"},
      {"missing", std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    tavlin_base::FileRead read = read_regular_file(dir / c.name, kLimit);
    EXPECT_EQ(read.content, c.content) << c.name;
    EXPECT_EQ(read.failure, c.failure) << c.name;
  }
  // error is set only by a failing system call, here ENOENT from the open.
  EXPECT_EQ(read_regular_file(dir / "missing", kLimit).error, ENOENT);
}

// Kernel files announce no size; they are read all the same, within the limit.
TEST(ReadRegularFile, AFileThatAnnouncesNoSizeIsReadToItsEndWithinTheLimit) {
  tavlin_base::FileRead read = read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(read.content) << read.failure;
  EXPECT_NE(read.content->find("Name:"), std::string::npos);
  // With a 16-byte limit the read stops one byte past it and reports the file as too large.
  EXPECT_EQ(read_regular_file("/proc/self/status", 16).failure, "larger than 16 bytes");
}

}  // namespace
