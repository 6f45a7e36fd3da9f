#pragma once
// The tray on a freedesktop desktop: a StatusNotifierItem on the session bus, registered with
// every owner the tray host's org.kde.StatusNotifierWatcher gets, its menu exported with
// libdbusmenu. A template image is offered as the symbolic icon "<image's name>-symbolic" of the
// icon theme in the image's directory (IconName, IconThemePath), and as a pixmap that reads on
// light and dark panels. Main thread.
#include <memory>

#include "shared.hpp"
#include "tavlin_shell/ui/tray.hpp"

namespace tavlin_shell::gtk {

std::unique_ptr<ui::Tray> make_status_notifier_tray();

}  // namespace tavlin_shell::gtk
