#pragma once
// The status-bar icon and its menu: a click shows or hides the panel; the menu opens the panel
// on a view, stops the tunnel, opens the request inspector, chooses the log level, copies the
// log file's path and quits.
//
// Threads: main thread (create and both handlers).
// Ownership: the shell's tray keeps the icon, its menu and handlers until the process ends.
#include "tavlin_shell/app.hpp"
#include "tavlin_base/result.hpp"

namespace tavlin_desktop_lib::tray {

inline constexpr const char* kLogTarget = "tavlin_desktop_lib::tray";
inline constexpr const char* kIconId = "tray";
inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kLogLevelKey = "logLevel";
// Where the page shows a line of status, and the line it shows when the desktop has no tray.
inline constexpr const char* kStatusEvent = "tavlin://error";
inline constexpr const char* kNoTrayText = "There is no tray on this desktop: launch Tavlin again to open this panel.";

// Makes a later launch show the panel (when this process holds the session's instance), applies
// the stored log level (error when none can be read), then builds the menu and the icon. Where
// the desktop has no tray, the panel shows at once and says how to open it again. Fails with the first error of: the icon path, the image, a menu entry, the icon.
tavlin_base::Result<void> create(tavlin_shell::App& app);

}  // namespace tavlin_desktop_lib::tray
