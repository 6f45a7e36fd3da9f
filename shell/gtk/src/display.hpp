#pragma once
// Which display the GTK backend opens. A Wayland compositor that offers the layer-shell protocol
// (sway, Hyprland, KDE Plasma) gets a native Wayland window, placed at the tray icon as a layer
// surface; any other session gets X11, which on a Wayland session is XWayland. With neither the
// application cannot show anything, and says why. Main thread, before GTK opens a display.
#include <string>

#include "tavlin_base/result.hpp"

namespace tavlin_shell::gtk {

enum class DisplayKind { X11, WaylandLayerShell };

// What the session offers.
struct DisplayProbe {
  std::string x11;                 // DISPLAY; empty when unset
  std::string wayland;             // WAYLAND_DISPLAY; empty when unset
  bool wayland_reachable = false;  // the compositor answered
  bool layer_shell = false;        // it announced zwlr_layer_shell_v1
  bool x11_asked = false;          // GDK_BACKEND names x11 first
};

// Reads the environment and asks the Wayland compositor, if any, for its globals.
DisplayProbe probe_display();

// The display to open, or "cannot open the display: " followed by the reason.
tavlin_base::Result<DisplayKind> choose_display(const DisplayProbe& probe);

}  // namespace tavlin_shell::gtk
