#include "token/token.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>

#include "tavlin_base/file.hpp"
#include "tavlin_desktop_core/text.hpp"
#include "tavlin_shell/os_error.hpp"

namespace tavlin_desktop_lib::token {
namespace {

constexpr const char* kHomeName = "cli-home";
constexpr const char* kTokenName = "token";

// One writer at a time within the process, so that a sign-out can remove every temporary copy
// without breaking a store under way (the login flow stores on a worker).
std::mutex g_writing;

// Far beyond any token; a token file larger than this is not one.
constexpr std::size_t kTokenLimit = 8 * 1024;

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
    // A fifo, a device or a huge file in the token's place reads as no token, at once.
    std::optional<std::string> content = tavlin_base::read_regular_file(*home / kTokenName, kTokenLimit).content;
    if (!content || !tavlin_desktop_core::is_valid_utf8(*content)) return std::nullopt;
    std::string_view trimmed = tavlin_desktop_core::trim(*content);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

tavlin_base::Result<void> store_token(tavlin_shell::App& app, std::string_view token) {
  auto home = home_dir(app);
  if (!home) return tavlin_base::fail("no app data dir");
  std::lock_guard writing(g_writing);
  // A new 0600 file beside the token, renamed over it: a reader sees the old token or the new
  // one, a crash never leaves a half-written one, and a symlink in the token's place is replaced,
  // not followed.
  const std::filesystem::path path = *home / kTokenName;
  tavlin_base::Result<void> stored = tavlin_base::write_file_atomically(
      path, tavlin_desktop_core::trim(token), 0600,
      [](const tavlin_base::WriteFailure& failure) { return tavlin_shell::os_error_text(failure.error); });
  if (!stored) return stored;
  tavlin_base::remove_abandoned_temporaries(path, std::chrono::minutes(1));
  return {};
}

tavlin_base::Result<void> clear_token(tavlin_shell::App& app) {
  auto home = home_dir(app);
  if (!home) return {};
  std::lock_guard writing(g_writing);
  // Signing out leaves no copy of the token behind.
  tavlin_base::remove_abandoned_temporaries(*home / kTokenName, std::chrono::seconds::zero());
  if (::unlink((*home / kTokenName).c_str()) != 0 && errno != ENOENT) {
    return tavlin_base::fail(tavlin_shell::os_error_text(errno));
  }
  return {};
}

}  // namespace tavlin_desktop_lib::token
