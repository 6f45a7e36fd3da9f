#include "token/token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "tavlin_desktop_core/text.hpp"
#include "tavlin_shell/os_error.hpp"

namespace tavlin_desktop_lib::token {
namespace {

constexpr const char* kHomeName = "cli-home";
constexpr const char* kTokenName = "token";

}  // namespace

std::optional<std::filesystem::path> home_dir(tavlin_shell::App& app) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;
  return *data / kHomeName;
}

std::optional<std::string> load_token(tavlin_shell::App& app) {
  auto home = home_dir(app);
  if (!home) return std::nullopt;
  std::ifstream file(*home / kTokenName, std::ios::binary);
  if (!file) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || !tavlin_desktop_core::is_valid_utf8(content)) return std::nullopt;
  std::string_view trimmed = tavlin_desktop_core::trim(content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

tavlin_shell::Result<void> store_token(tavlin_shell::App& app, std::string_view token) {
  auto home = home_dir(app);
  if (!home) return tavlin_shell::fail("no app data dir");
  std::error_code error;
  std::filesystem::create_directories(*home, error);
  if (error) return tavlin_shell::fail(tavlin_shell::os_error_text(error));

  std::filesystem::path path = *home / kTokenName;
  // Created 0600 from the start, so the token is never readable by others, even briefly.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return tavlin_shell::fail(tavlin_shell::os_error_text(errno));
  std::string_view data = tavlin_desktop_core::trim(token);
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      int failure = errno;
      ::close(fd);
      return tavlin_shell::fail(tavlin_shell::os_error_text(failure));
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && errno != EINTR) return tavlin_shell::fail(tavlin_shell::os_error_text(errno));
  // A file that existed before keeps its old bits through open(); set them whatever they were.
  ::chmod(path.c_str(), 0600);
  return {};
}

tavlin_shell::Result<void> clear_token(tavlin_shell::App& app) {
  auto home = home_dir(app);
  if (!home) return {};
  if (::unlink((*home / kTokenName).c_str()) != 0 && errno != ENOENT) {
    return tavlin_shell::fail(tavlin_shell::os_error_text(errno));
  }
  return {};
}

}  // namespace tavlin_desktop_lib::token
