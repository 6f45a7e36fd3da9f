// How a shown panel takes the pointer and the keyboard and when it gives them up: focus rounds,
// the pointer grab, a click outside, Escape.
#include "native_window.hpp"
#include "web_window.hpp"

// X's headers last: their macros (None, Always) clash with names in ours.
#include <gdk/gdkx.h>

namespace tavlin_shell::gtk {
namespace {

// A grab refused (the tray host's menu still closing, the window not viewable yet) is tried
// again this often, this many times.
constexpr guint kGrabRetryMs = 50;
constexpr int kGrabAttempts = 40;

}  // namespace

void WebWindow::begin_focus_round() {
  ++focus_round_;
  focused_in_round_ = false;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->focused_in_round_ = true;
  return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  App* app = self->shared_.app;
  if (app == nullptr || !self->focused_in_round_) return FALSE;
  self->focused_in_round_ = false;
  // The delegate may hide the window, which must not happen inside GTK's focus handling. By the
  // time this runs the window may have been made key again, or hidden and shown: then it has
  // not resigned.
  app->post_main([weak = self->weak_from_this(), round = self->focus_round_] {
    std::shared_ptr<WebWindow> window = weak.lock();
    if (window && window->focus_round_ == round && !gtk_window_is_active(window->gtk_window())) {
      std::shared_ptr<ui::appkit::NativeWindow> native = window->native_;
      ui::appkit::send_resign_key(*native);
    }
  });
  return FALSE;
}

gboolean WebWindow::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // A popup of the page's own (a select's list) takes the grab while it is open: the panel takes
  // it back when the pointer moves over it again.
  if (self->grabbed_ && !gdk_display_device_is_grabbed(gdk_display_get_default(), event->device)) {
    self->grabbed_ = false;
    self->grab_pointer();
  }
  auto* native = static_cast<GtkNativeWindow*>(self->native_.get());
  if (!native->accepts_mouse_moved()) return FALSE;
  std::shared_ptr<ui::appkit::NativeWindow> held = self->native_;
  ui::appkit::send_mouse_event(*held, ui::appkit::MouseEvent{ui::appkit::MouseKind::Moved, event->x, event->y});
  return FALSE;
}

bool WebWindow::is_panel() const { return native_->isFloatingPanel(); }

void WebWindow::grab_pointer() {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (grabbed_ || !is_panel() || gdk == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
  // Only X lets a client hold the pointer for a window that is not a popup.
  if (!GDK_IS_X11_DISPLAY(gdk_window_get_display(gdk))) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
  GdkGrabStatus status =
      gdk_seat_grab(seat, gdk, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr, nullptr, nullptr);
  if (status == GDK_GRAB_SUCCESS) {
    grabbed_ = true;
    return;
  }
  if (grab_retry_ == 0 && ++grab_attempts_ < kGrabAttempts) grab_retry_ = g_timeout_add(kGrabRetryMs, on_grab_retry, this);
}

gboolean WebWindow::on_grab_retry(gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->grab_retry_ = 0;
  self->grab_pointer();
  return G_SOURCE_REMOVE;
}

void WebWindow::release_pointer() {
  if (grab_retry_ != 0) g_source_remove(grab_retry_);
  grab_retry_ = 0;
  grab_attempts_ = 0;
  pressed_outside_ = false;
  if (!grabbed_) return;
  grabbed_ = false;
  gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
}

// The panel resigns as it would on a click elsewhere; its delegate hides it, outside GTK's event
// handling.
void WebWindow::resign() {
  release_pointer();
  App* app = shared_.app;
  if (app == nullptr) return;
  app->post_main([weak = weak_from_this()] {
    std::shared_ptr<WebWindow> window = weak.lock();
    if (window && gtk_widget_get_visible(GTK_WIDGET(window->gtk_window()))) {
      std::shared_ptr<ui::appkit::NativeWindow> native = window->native_;
      ui::appkit::send_resign_key(*native);
    }
  });
}

gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->reshape();
  self->grab_attempts_ = 0;
  self->grab_pointer();
  return FALSE;
}

gboolean WebWindow::on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->release_pointer();
  return FALSE;
}

// Held by the grab, a press outside every window of ours comes to the toplevel with coordinates
// off it. The release that ends it hides the panel, so neither half reaches what is under the
// pointer: a click on the tray icon hides the panel and does not show it again.
gboolean WebWindow::on_button(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->grabbed_ && !self->pressed_outside_) return FALSE;
  if (event->type == GDK_BUTTON_RELEASE) {
    if (!self->pressed_outside_) return FALSE;
    self->resign();
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  int left = 0;
  int top = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &left, &top);
  bool outside = event->x_root < left || event->y_root < top ||
                 event->x_root >= left + gtk_widget_get_allocated_width(widget) ||
                 event->y_root >= top + gtk_widget_get_allocated_height(widget);
  if (!outside) return FALSE;
  self->pressed_outside_ = true;
  return TRUE;
}

gboolean WebWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event->keyval != GDK_KEY_Escape || !self->is_panel()) return FALSE;
  self->resign();
  return TRUE;
}

}  // namespace tavlin_shell::gtk
