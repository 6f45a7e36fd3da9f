#include "token/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "tavlin_desktop_core/text.hpp"
#include "tavlin_shell/os_error.hpp"

namespace tavlin_desktop_lib::token {
namespace {

constexpr const char* kHomeName = "cli-home";
constexpr const char* kTokenName = "token";
constexpr std::string_view kTemporaryPrefix = ".token.";  // + the six characters of mkostemp

// One writer at a time within the process, so that a sign-out can remove every temporary copy
// without breaking a store under way (the login flow stores on a worker).
std::mutex g_writing;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, answering errno of a failed close (0 on success).
  int close() { return ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR ? 0 : errno; }

 private:
  int fd_;
};

// The whole content of a regular file; nothing for anything else (a directory, a fifo, a device)
// or any read failure.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // Non-blocking open: a fifo in the token's place must not hang the caller.
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return content;
    content.append(chunk, static_cast<std::size_t>(got));
  }
}

// Writes all of `data`; errno on failure, else 0.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

bool is_temporary_copy(const std::string& name) {
  return name.size() == kTemporaryPrefix.size() + 6 && name.starts_with(kTemporaryPrefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kTemporaryPrefix.size()), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Copies of the token that a store ended before its rename left behind (the process was killed).
// With `min_age`, only those untouched for that long: a store of another process may be writing
// one right now. Best effort: nothing here fails the operation.
void remove_temporary_copies(const std::filesystem::path& home,
                             std::optional<std::chrono::minutes> min_age = std::nullopt) {
  std::error_code error;
  std::filesystem::directory_iterator entries(home, error);
  if (error) return;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const std::filesystem::directory_entry& entry : entries) {
    if (!is_temporary_copy(entry.path().filename().string())) continue;
    if (entry.is_symlink(error) || !entry.is_regular_file(error)) continue;
    if (min_age) {
      auto written = entry.last_write_time(error);
      if (error || now - written < *min_age) continue;
    }
    std::filesystem::remove(entry.path(), error);
  }
}

}  // namespace

std::optional<std::filesystem::path> home_dir(tavlin_shell::App& app) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;
  return *data / kHomeName;
}

std::optional<std::string> load_token(tavlin_shell::App& app) {
  // Every command that reads the token relies on this giving none for any failure.
  try {
    auto home = home_dir(app);
    if (!home) return std::nullopt;
    std::optional<std::string> content = read_regular_file(*home / kTokenName);
    if (!content || !tavlin_desktop_core::is_valid_utf8(*content)) return std::nullopt;
    std::string_view trimmed = tavlin_desktop_core::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

tavlin_shell::Result<void> store_token(tavlin_shell::App& app, std::string_view token) {
  auto home = home_dir(app);
  if (!home) return tavlin_shell::fail("no app data dir");
  std::lock_guard writing(g_writing);
  std::error_code error;
  std::filesystem::create_directories(*home, error);
  if (error) return tavlin_shell::fail(tavlin_shell::os_error_text(error));

  // A new 0600 file beside the token, renamed over it: a reader sees the old token or the new
  // one, a crash never leaves a half-written one, and a symlink in the token's place is replaced,
  // not followed.
  std::filesystem::path path = *home / kTokenName;
  std::string temporary = (*home / ".token.XXXXXX").string();
  Fd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return tavlin_shell::fail(tavlin_shell::os_error_text(errno));
  int failure = write_all(file.get(), tavlin_desktop_core::trim(token));
  if (failure == 0 && ::fsync(file.get()) != 0) failure = errno;
  if (int closed = file.close(); failure == 0) failure = closed;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return tavlin_shell::fail(tavlin_shell::os_error_text(failure));
  }
  remove_temporary_copies(*home, std::chrono::minutes(1));
  return {};
}

tavlin_shell::Result<void> clear_token(tavlin_shell::App& app) {
  auto home = home_dir(app);
  if (!home) return {};
  std::lock_guard writing(g_writing);
  // Signing out leaves no copy of the token behind.
  remove_temporary_copies(*home);
  if (::unlink((*home / kTokenName).c_str()) != 0 && errno != ENOENT) {
    return tavlin_shell::fail(tavlin_shell::os_error_text(errno));
  }
  return {};
}

}  // namespace tavlin_desktop_lib::token
