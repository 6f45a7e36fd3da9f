#pragma once
// The shell's handle on a window by its label: size, place, monitors and the AppKit view, looked
// up on every call so that a closed window fails. Main thread only, except run_on_main_thread.
#include <memory>
#include <string>
#include <vector>

#include "shared.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_shell::gtk {

std::shared_ptr<ui::Window> window_handle(const std::shared_ptr<GtkBackend::Shared>& shared, std::string label);

// The monitors as GDK knows them, in device pixels; `index` names one without a model.
ui::Monitor describe_monitor(GdkMonitor* monitor, int index);
std::vector<ui::Monitor> monitors_of(GdkDisplay* display);

}  // namespace tavlin_shell::gtk
