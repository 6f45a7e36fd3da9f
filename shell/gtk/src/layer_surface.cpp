#include "layer_surface.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>

namespace tavlin_shell::gtk {

void make_layer_surface(GtkWindow* window) {
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "tavlin-panel");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  // On a monitor from the start: moving it to another one later makes a new surface, which a
  // compositor may not give the keyboard again.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gtk_layer_set_monitor(window, monitor);
  // Margins count from the monitor's edge, not from the end of a bar's reserved zone.
  gtk_layer_set_exclusive_zone(window, -1);
  // Focus when clicked into (the page has text fields), and lose it to a click elsewhere. Where
  // the compositor cannot do that, the window holds the keyboard while it shows: the layer
  // surface lives only as long as the window is mapped, so hiding gives the keyboard back.
  gtk_layer_set_keyboard_mode(window, gtk_layer_get_protocol_version() >= 4 ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                                            : GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
}

void fit_layer_surface(GtkWindow* window, int width, int height) {
  if (!gtk_layer_is_layer_window(window)) return;
  if (GtkWidget* content = gtk_bin_get_child(GTK_BIN(window))) gtk_widget_set_size_request(content, width, height);
}

void move_window(GtkWindow* window, int x, int y) {
  if (!gtk_layer_is_layer_window(window)) {
    gtk_window_move(window, x, y);
    return;
  }
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(GTK_WIDGET(window)), x, y);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  gtk_layer_set_monitor(window, monitor);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, x - area.x);
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, y - area.y);
}

}  // namespace tavlin_shell::gtk
