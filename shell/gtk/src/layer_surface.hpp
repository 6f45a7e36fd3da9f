#pragma once
// A window on a Wayland compositor with the layer-shell protocol: a layer surface above the
// other windows, placed by its margins from its monitor's top-left corner, since a Wayland
// client cannot move a window itself. Main thread.
#include <gtk/gtk.h>

namespace tavlin_shell::gtk {

// Before the window is first shown.
void make_layer_surface(GtkWindow* window);

// A layer surface takes its size from its content, which a web view alone does not give: the
// content is asked for the window's inner size. Nothing for any other window.
void fit_layer_surface(GtkWindow* window, int width, int height);

// Puts the window's top-left corner at (x, y), in logical pixels of the screen: a layer surface
// on the monitor under that point, any other window by a move.
void move_window(GtkWindow* window, int x, int y);

}  // namespace tavlin_shell::gtk
