/*
 * Writes a file atomically and reads a regular file within a size limit. write_file_atomically
 * makes the folder and lets create_temporary open a hidden, randomly named temporary beside the
 * target. It then writes, flushes, closes and renames that temporary over the target. Each failure
 * goes to the caller's describe callback with its step and errno, and once the temporary exists it
 * is removed first. is_temporary_of knows those names, so remove_abandoned_temporaries can delete
 * leftovers.
 */
#include "tavlin_base/file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "tavlin_base/fd.hpp"

namespace tavlin_base {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;

bool is_name_letter(char c) { return kNameLetters.find(c) != std::string_view::npos; }

std::string temporary_prefix(const fs::path& file) {
  std::string prefix = ".";  // appended, not "." + name: GCC 12 at -O3 warns falsely on the latter
  prefix += file.filename().string();
  prefix += '.';
  return prefix;
}

// A new temporary of `file`, opened for writing; errno on failure.
int create_temporary(const fs::path& file, mode_t mode, Fd& out, fs::path& path) {
  const std::string prefix = temporary_prefix(file);
  // As many tries as mkstemp makes before it gives up on a crowded folder.
  for (int attempt = 0; attempt < TMP_MAX; ++attempt) {
    std::array<unsigned char, kSuffixLength> random{};
    // An interrupted getrandom costs one attempt; other failures end the search with errno.
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::string name = prefix;
    for (unsigned char r : random) name += kNameLetters[r % kNameLetters.size()];
    path = file.parent_path() / name;
    // O_EXCL makes the open fail with EEXIST when the name is taken, which leads to a new name;
    // O_NOFOLLOW refuses a link planted under the name.
    out.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (out.valid()) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

std::string_view step_name(WriteStep step) {
  // In the order of WriteStep.
  static constexpr std::array<std::string_view, 6> kNames{"create directory", "create temporary file", "write",
                                                          "flush",            "close",                 "replace"};
  // The enum value indexes the table, so WriteStep's order and kNames must stay in step.
  return kNames[static_cast<std::size_t>(step)];
}

Result<void> write_file_atomically(const fs::path& file, std::string_view content, mode_t mode,
                                   const DescribeWriteFailure& describe) {
  const fs::path folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(describe({WriteStep::create_folder, error.value(), {}}));
  }
  Fd out;
  fs::path temporary;
  if (int error = create_temporary(file, mode, out, temporary); error != 0) {
    return fail(describe({WriteStep::create_temporary, error, {}}));
  }
  auto failed = [&](WriteStep step, int error) {
    ::unlink(temporary.c_str());
    return fail(describe({step, error, temporary}));
  };
  if (int error = write_all(out.get(), content); error != 0) return failed(WriteStep::write, error);
  if (::fsync(out.get()) != 0) return failed(WriteStep::flush, errno);
  if (int error = out.close(); error != 0) return failed(WriteStep::close, error);
  // rename swaps the target in one step, so readers see the old content or the whole new one; a
  // link at the target is itself replaced.
  if (::rename(temporary.c_str(), file.c_str()) != 0) return failed(WriteStep::replace, errno);
  // The rename itself must reach the disk too; the file is in place whatever this answers.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

FileRead read_regular_file(const fs::path& path, std::size_t limit) {
  FileRead read;
  auto failed = [&read](int error) {
    read.error = error;
    read.failure = std::strerror(error);
    return std::move(read);
  };
  // O_NONBLOCK keeps the open of a FIFO with no writer from waiting; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) return failed(errno);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) {
    read.failure = "not a regular file";
    return read;
  }
  auto too_large = [&read, limit] {
    read.failure = "larger than " + std::to_string(limit) + " bytes";
    return std::move(read);
  };
  // A stat size past the limit is refused before any read, so a sparse multi-gigabyte file costs
  // nothing.
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large();
  // One byte beyond the announced size tells a file that grew since the stat (or one that, like
  // some kernel files, announces no size) and is read on, up to one byte beyond the limit.
  std::string content(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    // Growth goes in 64 KiB steps but never past limit + 1, so a full buffer already past the
    // limit is too large. Example: limit 64, stat size 0 gives a 1-byte buffer, then 65 bytes; 65
    // bytes read means refusal.
    if (filled == content.size()) {
      if (filled > limit) return too_large();
      content.resize(std::min(limit + 1, filled + 65536));
    }
    ssize_t got = ::read(in.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return too_large();
  content.resize(filled);
  read.content = std::move(content);
  return read;
}

bool is_temporary_of(const fs::path& file, std::string_view name) {
  const std::string prefix = temporary_prefix(file);
  // The prefix, then exactly kSuffixLength letters from kNameLetters: for settings.json,
  // ".settings.json.a1B2c3" matches, while a trailing "~" or a dash in the suffix does not.
  return name.size() == prefix.size() + kSuffixLength && name.substr(0, prefix.size()) == prefix &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), is_name_letter);
}

void remove_abandoned_temporaries(const fs::path& file, std::chrono::seconds age) {
  std::error_code error;
  fs::directory_iterator entries(file.parent_path().empty() ? fs::path(".") : file.parent_path(), error);
  if (error) return;
  const auto now = fs::file_time_type::clock::now();
  for (const fs::directory_entry& entry : entries) {
    if (!is_temporary_of(file, entry.path().filename().string())) continue;
    // is_regular_file follows links, so is_symlink excludes a link that points at a regular file.
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    // With age zero every matching temporary goes; otherwise only one last written at least age
    // ago, and one whose time cannot be read stays.
    if (age > std::chrono::seconds::zero()) {
      auto written = entry.last_write_time(error);
      if (error || now - written < age) continue;
    }
    fs::remove(entry.path(), error);
  }
}

}  // namespace tavlin_base
