#pragma once
// The tray on a freedesktop desktop. The icon is a StatusNotifierItem (tray_status_notifier.hpp)
// while a watcher is on the session bus, and GTK's XEmbed tray icon (tray_xembed.hpp) while none
// is; with neither, the icon's on_no_tray hears it once. Main thread.
#include <memory>

#include "shared.hpp"
#include "tavlin_shell/ui/tray.hpp"

namespace tavlin_shell::gtk {

std::unique_ptr<ui::Tray> make_status_notifier_tray();

}  // namespace tavlin_shell::gtk
