/*
 * Tests write_file_atomically, is_temporary_of and step_name inside a temporary home. A table of
 * cases prepares the folder and runs the write, some as an unprivileged child or under a file size
 * limit. Success must leave only the new file; failure must leave the old content and the folder
 * listing unchanged, with the text built by describe from the step name and strerror. Further
 * tests check the new file's mode against the umask, that a symbolic link is replaced rather than
 * written through, and what the describe callback receives.
 */
#include "tavlin_base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "tavlin_base/fd.hpp"
#include "tavlin_test/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tavlin_base::WriteFailure;
using tavlin_base::WriteStep;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code form ends iteration instead of throwing, so a missing folder gives no names.
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The text every failure of these tests is worded as.
std::string describe(const WriteFailure& failure) {
  return std::string(tavlin_base::step_name(failure.step)) + ": " + std::strerror(failure.error);
}

// Runs `write` as a user that the folder's permissions apply to: root passes them by, so as root
// it runs in a child process that gives its privileges up first.
std::string as_unprivileged(const std::function<std::string()>& write) {
  // Not root: the folder's permissions already apply, so the write runs here.
  if (::geteuid() != 0) return write();
  tavlin_base::Fd read_end, write_end;
  if (!tavlin_base::make_pipe(read_end, write_end)) return "pipe failed";
  const pid_t pid = ::fork();
  // In the child, the group goes before the user, since after dropping the user id it could no
  // longer change groups; the answer travels back over the pipe and exit status 1 marks any
  // failure.
  if (pid == 0) {
    const uid_t nobody = 65534;
    int status = ::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0 ? 0 : 1;
    if (status == 0) status = tavlin_base::write_all(write_end.get(), write()) == 0 ? 0 : 1;
    ::_exit(status);
  }
  // The parent closes its write end so the read loop sees end of file once the child exits.
  write_end.reset();
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A failed exit replaces whatever the child managed to send.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the unprivileged child failed";
}

class WriteFileAtomically : public ::testing::Test {
 protected:
  tavlin_test::TempHome home_;
  fs::path folder_ = home_.root() / "data" / "app";
  fs::path file_ = folder_ / "settings.json";
};

TEST_F(WriteFileAtomically, ReplacesTheFileWholeOrLeavesItAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> prepare;
    std::optional<std::string> failure;  // the text; nothing when the write succeeds
    // 64 KiB by default, more than the 4 KiB limit of the size-limited case.
    std::string content = std::string(64 * 1024, 'n');
    bool unprivileged = false;
    bool size_limited = false;  // no file may grow past 4 KiB
  };
  const Case cases[] = {
      {"missing folders are made", [](const fs::path&) {}, std::nullopt},
      {"an old file is replaced", [](const fs::path& file) { write(file, "old"); }, std::nullopt},
      {"an empty content", [](const fs::path& file) { write(file, "old"); }, std::nullopt, ""},
      {"a folder in place of the file", [](const fs::path& file) { fs::create_directories(file / "keep"); },
       "replace: Is a directory"},
      {"a file in place of the folder", [](const fs::path& file) { write(file.parent_path(), "a file"); },
       "create directory: Not a directory"},
      {"an unwritable folder",
       [](const fs::path& file) {
         write(file, "old");
         // Read and search only: no new entry, hence no temporary, can be created.
         fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
       },
       "create temporary file: Permission denied", std::string(16, 'n'), true},
      {"no room for the content", [](const fs::path& file) { write(file, "old"); }, "write: File too large",
       std::string(64 * 1024, 'n'), false, true},
  };
  // Past the limit a write fails instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing: the whole data folder goes before prepare runs.
    fs::remove_all(home_.root() / "data");
    c.prepare(file_);
    // A missing file or a folder in its place counts as empty content.
    const std::string before = fs::is_regular_file(file_) ? read(file_) : "";
    const std::vector<std::string> names_before = names_in(folder_);
    auto write_it = [&] {
      auto written = tavlin_base::write_file_atomically(file_, c.content, 0600, describe);
      return written ? std::string("ok") : written.error();
    };
    std::string answer;
    if (c.unprivileged) {
      // An unprivileged child may pass through the folders above, but not write in the folder.
      for (const fs::path& above : {home_.root(), home_.root() / "data"})
        fs::permissions(above, fs::perms::others_exec, fs::perm_options::add);
      answer = as_unprivileged(write_it);
      // Gives the owner back write access so the next case's remove_all can clear the folder.
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
    } else if (c.size_limited) {
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit tight = old;
      // Only the soft limit is lowered, so the old limit can be restored afterwards.
      tight.rlim_cur = 4096;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
      answer = write_it();
      ::setrlimit(RLIMIT_FSIZE, &old);
    } else {
      answer = write_it();
    }
    if (!c.failure) {
      EXPECT_EQ(answer, "ok");
      EXPECT_EQ(read(file_), c.content);
      EXPECT_EQ(names_in(folder_), std::vector<std::string>{"settings.json"});
    } else {
      EXPECT_EQ(answer, *c.failure);
      EXPECT_EQ(fs::is_regular_file(file_) ? read(file_) : "", before);
      EXPECT_EQ(names_in(folder_), names_before);  // no temporary left behind
    }
  }
}

TEST_F(WriteFileAtomically, TheNewFileHasTheModeLessTheUmaskAndReplacesALink) {
  struct Case {
    mode_t mode;
    mode_t umask;
    mode_t expected;
  };
  // Each expected mode is mode & ~umask; example: 0644 with umask 077 gives 0600.
  const Case cases[] = {{0600, 022, 0600}, {0644, 022, 0644}, {0644, 077, 0600}, {0666, 0, 0666}};
  const fs::path target = home_.root() / "target";
  write(target, "target");
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    // file_ starts as a link to target; after the write it must be a regular file while target
    // keeps its text.
    fs::create_symlink(target, file_);
    const mode_t previous = ::umask(c.umask);
    auto written = tavlin_base::write_file_atomically(file_, "new", c.mode, describe);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    struct stat info {};
    // lstat looks at the entry itself, not at what a link would point to.
    ASSERT_EQ(::lstat(file_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << c.mode << " " << c.umask;
    EXPECT_EQ(read(file_), "new");
    EXPECT_EQ(read(target), "target");
  }
}

TEST_F(WriteFileAtomically, AFailureAfterTheTemporaryExistedNamesIt) {
  // A folder at the file's name makes the rename the failing step, after the temporary was
  // written.
  fs::create_directories(file_ / "keep");
  std::optional<WriteFailure> seen;
  auto written = tavlin_base::write_file_atomically(file_, "x", 0600, [&](const WriteFailure& failure) {
    seen = failure;
    return std::string("failed");
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "failed");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->step, WriteStep::replace);
  EXPECT_EQ(seen->error, EISDIR);
  // The reported temporary sits beside the file, matches the temporary pattern and has already
  // been removed.
  EXPECT_EQ(seen->temporary.parent_path(), folder_);
  EXPECT_TRUE(tavlin_base::is_temporary_of(file_, seen->temporary.filename().string()));
  EXPECT_FALSE(fs::exists(seen->temporary));
}

TEST(TemporaryNames, OnlyTheFilesOwnPattern) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // Only a leading dot, the file's own name, a dot and exactly six letters or digits match.
  const Case cases[] = {
      {".settings.json.a1B2c3", true},  {".settings.json.a1B2c3~", false}, {".settings.json.a1B2c", false},
      {".settings.json.a1-2c3", false}, {"settings.json.a1B2c3", false},   {".presets.json.a1B2c3", false},
      {".settings.json.", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavlin_base::is_temporary_of("/x/settings.json", c.name), c.temporary) << c.name;
  }
}

}  // namespace
