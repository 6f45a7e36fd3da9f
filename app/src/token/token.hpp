#pragma once
// The API token file `token` in the client home directory `cli-home` under the data directory.
// No copy of the token is kept in memory: every reader reads the file again. Any thread; the
// file is not locked, each operation is one whole-file read, write or delete (within the process,
// stores and sign-outs take turns).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavlin_shell/app.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib::token {

// <data dir>/cli-home, not created here; nothing when the data directory is unknown.
std::optional<std::filesystem::path> home_dir(tavlin_shell::App& app);
// The stored token, trimmed; nothing when absent, not a regular file, unreadable, not UTF-8 or
// blank. Never throws.
std::optional<std::string> load_token(tavlin_shell::App& app);
// Replaces the file with one holding the trimmed token (mode 0600), at once: a reader sees the
// old token or the new one; then removes temporary copies a killed store left, once a minute
// old. "no app data dir" or the file system's error text.
tavlin_base::Result<void> store_token(tavlin_shell::App& app, std::string_view token);
// Deletes the token file and every temporary copy of it; a missing file or data directory is
// success.
tavlin_base::Result<void> clear_token(tavlin_shell::App& app);

}  // namespace tavlin_desktop_lib::token
