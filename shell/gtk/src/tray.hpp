#pragma once
// The tray on a freedesktop desktop: a StatusNotifierItem on the session bus, registered with the
// tray host's org.kde.StatusNotifierWatcher, its menu exported with libdbusmenu. Main thread.
#include <memory>

#include "shared.hpp"
#include "tavlin_shell/ui/tray.hpp"

namespace tavlin_shell::gtk {

std::unique_ptr<ui::Tray> make_status_notifier_tray();

}  // namespace tavlin_shell::gtk
