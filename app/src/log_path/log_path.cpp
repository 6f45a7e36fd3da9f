/*
 * Joins the app's log directory with its package name and replaces the extension with .log;
 * to_text renders any path as valid UTF-8.
 */
#include "log_path/log_path.hpp"

#include "tavlin_base/utf8.hpp"

namespace tavlin_desktop_lib::log_path {

tavlin_base::Result<std::filesystem::path> for_app(tavlin_shell::App& app) {
  tavlin_base::Result<std::filesystem::path> dir = app.log_dir();
  if (!dir) return dir;
  std::filesystem::path file = *dir / app.info().name;
  file.replace_extension("log");
  return file;
}

std::string to_text(const std::filesystem::path& path) { return tavlin_base::make_valid_utf8(path.native()); }

}  // namespace tavlin_desktop_lib::log_path
