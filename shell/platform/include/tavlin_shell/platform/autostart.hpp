#pragma once
// Launch at login: the XDG autostart entry $XDG_CONFIG_HOME/autostart/<package name>.desktop
// (default ~/.config/autostart), starting the running executable (its canonical path) with no
// arguments. Enabled while the file exists. Sessions skip the entry once that executable is gone.
//
// Threads: any thread after start; each call touches the disk, so the page's commands run them
// on the runtime, never on the main thread. The directory is resolved anew at each call.
#include <filesystem>
#include <string>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/facility.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_shell::platform {

class Autostart : public Facility {
 public:
  // Takes the package name and the canonical path of the running executable.
  tavlin_base::Result<void> start(App& app) override;

  // Writes the entry (creating the folder); replaces the file whole.
  tavlin_base::Result<void> enable() const;
  // Deletes the entry; nothing to do when there is none.
  tavlin_base::Result<void> disable() const;
  tavlin_base::Result<bool> is_enabled() const;

  // The entry's path as it resolves now.
  tavlin_base::Result<std::filesystem::path> entry_path() const;

 private:
  AppInfo info_;
  std::filesystem::path executable_;
};

// The Exec= value that starts `program` with no arguments: quoted when it holds a reserved
// character, with the desktop entry's escaping ("%" -> "%%", then "\" doubled as in any string
// value); a path holding "%" is started through env, since GLib refuses "%%" in the program.
// Fails for a path with a control character or not in UTF-8, which no Exec line can carry.
tavlin_base::Result<std::string> desktop_exec(const std::filesystem::path& program);

// The whole entry that starts `program` at login (name, comment, icon, TryExec, Exec).
tavlin_base::Result<std::string> autostart_entry(const AppInfo& info, const std::filesystem::path& program);

}  // namespace tavlin_shell::platform
