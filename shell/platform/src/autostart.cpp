/*
 * Writes, deletes and checks a freedesktop autostart entry for the running executable, so that a
 * desktop session starts the application at login. start records the App's info and the canonical
 * executable path. enable, disable and is_enabled each resolve the entry path again from
 * XDG_CONFIG_HOME or HOME, then act on <name>.desktop in that directory. desktop_exec turns the
 * executable path into an Exec value by quoting it, prefixing env when the path holds '%', and
 * escaping; autostart_entry builds the whole entry text around that value.
 */
#include "tavlin_shell/platform/autostart.hpp"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "tavlin_base/file.hpp"
#include "tavlin_base/utf8.hpp"
#include "tavlin_shell/app.hpp"

namespace tavlin_shell::platform {
namespace fs = std::filesystem;

namespace {

// XDG_CONFIG_HOME counts only when it is an absolute path; an unset, empty or relative value falls
// back to $HOME/.config/autostart, and an unset or empty HOME is a failure.
tavlin_base::Result<fs::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return tavlin_base::fail("unknown path: the home directory cannot be determined (HOME is not set)");
  }
  return fs::path(home) / ".config" / "autostart";
}

}  // namespace

// Rejects paths that are not UTF-8 or that hold a control byte (below 0x20, or 0x7f). A path with
// any character from the reserved set, such as a space, quote or backslash, is wrapped in double
// quotes, and each double quote, backquote, dollar sign and backslash inside gets a backslash.
tavlin_base::Result<std::string> desktop_exec(const fs::path& program) {
  const std::string text = program.string();
  if (!tavlin_base::is_valid_utf8(text)) {
    return tavlin_base::fail("the executable path cannot be written to an autostart entry (not UTF-8): " + text);
  }
  bool reserved = false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return tavlin_base::fail("the executable path cannot be written to an autostart entry: " + text);
    }
    if (std::string_view(" \t\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) reserved = true;
  }
  std::string argument;
  if (reserved) {
    argument.push_back('"');
    for (char c : text) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') argument.push_back('\\');
      argument.push_back(c);
    }
    argument.push_back('"');
  } else {
    argument = text;
  }
  // GLib looks the program up before expanding field codes, so a "%%" in it names no file and the
  // entry is refused: such a path is handed to env instead.
  if (text.find('%') != std::string::npos) argument = "env " + argument;
  // Field codes, then the string value's own escaping.
  std::string value;
  // Each % is doubled for field codes and each backslash is doubled for the string value's
  // escaping. For example, /a%b stays unquoted, becomes env /a%b and ends as env /a%%b; /x y
  // becomes "/x y" and this loop leaves it unchanged.
  for (char c : argument) {
    if (c == '%') value.push_back('%');
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

tavlin_base::Result<std::string> autostart_entry(const AppInfo& info, const fs::path& program) {
  tavlin_base::Result<std::string> exec = desktop_exec(program);
  if (!exec) return tavlin_base::fail(exec.error());
  // TryExec is a plain string: once the program is gone (the package removed), sessions skip the
  // entry instead of failing at every login.
  std::string try_exec;
  // Only backslashes are doubled here, because TryExec takes no quoting and no field codes.
  for (char c : program.string()) {
    if (c == '\\') try_exec.push_back('\\');
    try_exec.push_back(c);
  }
  return "[Desktop Entry]\nType=Application\nName=" + info.name + "\nComment=Starts " + info.name +
         " in the tray at login\nIcon=" + info.identifier + "\nTryExec=" + try_exec + "\nExec=" + *exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

tavlin_base::Result<void> Autostart::start(App& app) {
  info_ = app.info();
  std::error_code error;
  // canonical resolves the /proc/self/exe link, so the entry names the real file rather than a
  // symlink; if it cannot be resolved, start fails.
  executable_ = fs::canonical("/proc/self/exe", error);
  if (error) return tavlin_base::fail("autostart: the executable's path: " + error.message());
  return {};
}

tavlin_base::Result<fs::path> Autostart::entry_path() const {
  tavlin_base::Result<fs::path> dir = autostart_dir();
  if (!dir) return dir;
  return *dir / (info_.name + ".desktop");
}

tavlin_base::Result<void> Autostart::enable() const {
  tavlin_base::Result<fs::path> path = entry_path();
  if (!path) return tavlin_base::fail(path.error());
  tavlin_base::Result<std::string> entry = autostart_entry(info_, executable_);
  if (!entry) return tavlin_base::fail(entry.error());
  // Builds the failure message from the failed step: folder creation names the autostart
  // directory, temporary creation and the final replace name the entry, and any other step names
  // the temporary file.
  auto describe = [&](const tavlin_base::WriteFailure& failure) {
    const std::string reason = std::generic_category().message(failure.error);
    switch (failure.step) {
      case tavlin_base::WriteStep::create_folder:
        return "autostart: cannot create " + path->parent_path().string() + ": " + reason;
      case tavlin_base::WriteStep::create_temporary:
      case tavlin_base::WriteStep::replace:
        return "autostart: cannot write " + path->string() + ": " + reason;
      default:
        return "autostart: cannot write " + failure.temporary.string();
    }
  };
  // Written beside the entry and renamed over it: a session never reads half an entry.
  tavlin_base::Result<void> written = tavlin_base::write_file_atomically(*path, *entry, 0644, describe);
  // remove_abandoned_temporaries is called for the entry path, with a one-minute bound, only after
  // a successful write; a failed write returns its message unchanged.
  if (written) tavlin_base::remove_abandoned_temporaries(*path, std::chrono::minutes(1));
  return written;
}

tavlin_base::Result<void> Autostart::disable() const {
  tavlin_base::Result<fs::path> path = entry_path();
  if (!path) return tavlin_base::fail(path.error());
  std::error_code error;
  // fs::remove reports no error when the entry is already absent, so disabling an entry that does
  // not exist succeeds.
  fs::remove(*path, error);
  if (error) return tavlin_base::fail("autostart: cannot delete " + path->string() + ": " + error.message());
  return {};
}

tavlin_base::Result<bool> Autostart::is_enabled() const {
  tavlin_base::Result<fs::path> path = entry_path();
  if (!path) return tavlin_base::fail(path.error());
  std::error_code error;
  // A missing entry answers false instead of failing; only an error while checking is a failure.
  bool exists = fs::exists(*path, error);
  if (error) return tavlin_base::fail("autostart: cannot read " + path->string() + ": " + error.message());
  return exists;
}

}  // namespace tavlin_shell::platform
