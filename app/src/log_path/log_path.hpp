#pragma once
// Where the log file lives: <log directory>/<package name>.log.
#include <filesystem>
#include <string>

#include "tavlin_shell/app.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib::log_path {

// Any thread. Resolves the path anew at each call and creates nothing; fails with the log
// directory's resolution error.
tavlin_base::Result<std::filesystem::path> for_app(tavlin_shell::App& app);

// The path as UTF-8 text, each invalid byte sequence replaced by U+FFFD.
std::string to_text(const std::filesystem::path& path);

}  // namespace tavlin_desktop_lib::log_path
