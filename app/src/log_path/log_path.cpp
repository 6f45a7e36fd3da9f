#include "log_path/log_path.hpp"

#include <glib.h>

#include <memory>

namespace tavlin_desktop_lib::log_path {

tavlin_shell::Result<std::filesystem::path> for_app(tavlin_shell::App& app) {
  tavlin_shell::Result<std::filesystem::path> dir = app.log_dir();
  if (!dir) return dir;
  std::filesystem::path file = *dir / app.info().name;
  file.replace_extension("log");
  return file;
}

std::string to_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  std::unique_ptr<gchar, decltype(&g_free)> valid(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), g_free);
  return valid.get();
}

}  // namespace tavlin_desktop_lib::log_path
