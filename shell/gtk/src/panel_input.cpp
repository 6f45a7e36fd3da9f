// How a shown panel takes the pointer and the keyboard and when it gives them up: focus rounds,
// the pointer grab, a click outside, Escape; and how Tab keeps the keyboard in the page.
#include <string>
#include <utility>

#include "native_window.hpp"
#include "web_window.hpp"

// X's headers last: their macros (None, Always) clash with names in ours.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace tavlin_shell::gtk {
namespace {

// A grab refused (the tray host's menu still closing, the window not viewable yet) is tried
// again this often, this many times.
constexpr guint kGrabRetryMs = 50;
constexpr int kGrabAttempts = 40;

// Focuses the page's first control (forward) or its last, in the order Tab visits them.
std::string focus_end_script(bool forward) {
  return std::string(R"((() => {
  const order = (e) => (e.tabIndex > 0 ? e.tabIndex : Number.MAX_SAFE_INTEGER);
  const stops = [...document.querySelectorAll(
      'a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable="true"]')]
    .filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[inert]') && e.getClientRects().length > 0 &&
                   getComputedStyle(e).visibility !== 'hidden')
    .map((e, i) => [e, i])
    .sort((a, b) => order(a[0]) - order(b[0]) || a[1] - b[1])
    .map(([e]) => e);
  const stop = stops[)") + (forward ? "0" : "stops.length - 1") + R"(];
  if (stop) stop.focus();
})();)";
}

// Sends a click of `button` where the pointer is, to whatever is there.
void replay_click(GdkDisplay* display, guint button) {
  if (!GDK_IS_X11_DISPLAY(display)) return;
  Display* x = gdk_x11_display_get_xdisplay(display);
  XTestFakeButtonEvent(x, button, True, CurrentTime);
  XTestFakeButtonEvent(x, button, False, CurrentTime);
  gdk_display_flush(display);
}

}  // namespace

std::pair<double, double> server_size(GdkWindow* window) {
  double width = gdk_window_get_width(window);
  double height = gdk_window_get_height(window);
  if (!GDK_IS_X11_WINDOW(window)) return {width, height};
  ::Window root = 0;
  int x = 0;
  int y = 0;
  unsigned int pixels_wide = 0;
  unsigned int pixels_high = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  if (XGetGeometry(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &root, &x, &y, &pixels_wide, &pixels_high,
                   &border, &depth) == 0) {
    return {width, height};
  }
  double scale = gdk_window_get_scale_factor(window);
  return {pixels_wide / scale, pixels_high / scale};
}

void WebWindow::begin_focus_round() {
  ++focus_round_;
  focused_in_round_ = false;
}

// The focus comes back as a popup of the page's own closes: the panel takes the pointer back too.
gboolean WebWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->focused_in_round_ = true;
  self->reclaim_pointer();
  return FALSE;
}

// A popup of the page's own (a select's list, the page's context menu) holds GTK's grab, in a
// window transient for this one. It takes the focus while it is open, and gives it back.
bool WebWindow::own_popup_open() const {
  GtkWidget* grab = gtk_grab_get_current();
  if (grab == nullptr) return false;
  GtkWidget* top = gtk_widget_get_toplevel(grab);
  return GTK_IS_WINDOW(top) && top != GTK_WIDGET(window_) && gtk_window_get_transient_for(GTK_WINDOW(top)) == window_;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  App* app = self->shared_.app;
  if (app == nullptr || !self->focused_in_round_ || self->own_popup_open()) return FALSE;
  self->focused_in_round_ = false;
  // The delegate may hide the window, which must not happen inside GTK's focus handling. By the
  // time this runs the window may have been made key again, or hidden and shown: then it has
  // not resigned.
  app->post_main([weak = self->weak_from_this(), round = self->focus_round_] {
    std::shared_ptr<WebWindow> window = weak.lock();
    if (window && window->focus_round_ == round && !gtk_window_is_active(window->gtk_window()) &&
        !window->own_popup_open()) {
      std::shared_ptr<ui::appkit::NativeWindow> native = window->native_;
      ui::appkit::send_resign_key(*native);
    }
  });
  return FALSE;
}

gboolean WebWindow::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->reclaim_pointer();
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

// A popup of the page's own (a select's list) takes the grab while it is open: the panel takes it
// back once the popup has let it go.
void WebWindow::reclaim_pointer() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!grabbed_ || own_popup_open() || gdk_display_device_is_grabbed(display, pointer)) return;
  grabbed_ = false;
  grab_pointer();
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
  pressed_outside_ = 0;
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

// A shown window's keyboard goes to its page, not to the window itself.
gboolean WebWindow::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->reshape();
  if (gtk_window_get_focus(self->window_) != GTK_WIDGET(self->view_)) gtk_widget_grab_focus(GTK_WIDGET(self->view_));
  self->grab_attempts_ = 0;
  self->grab_pointer();
  return FALSE;
}

gboolean WebWindow::on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebWindow*>(data)->release_pointer();
  return FALSE;
}

// Held by the grab, a press outside every window of ours comes to the toplevel with coordinates
// off it. The release that ends it hides the panel. A primary click reaches nothing under the
// pointer: one on the tray icon hides the panel and does not show it again. Any other click is
// sent on once the grab is gone: a right click on the icon opens its menu.
// Heard on the page's view before the page and again on the window: just after the window has
// shrunk, GTK may still hold the old size and hand the view presses that lie below the window.
// The X server's size is the one the grab went by.
gboolean WebWindow::on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->grabbed_ && self->pressed_outside_ == 0) return FALSE;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_));
  if (event->type == GDK_BUTTON_RELEASE) {
    guint button = std::exchange(self->pressed_outside_, 0);
    if (button == 0) return FALSE;
    self->resign();
    if (button != GDK_BUTTON_PRIMARY) replay_click(gdk_window_get_display(gdk), button);
    return TRUE;
  }
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  int left = 0;
  int top = 0;
  gdk_window_get_origin(gdk, &left, &top);
  auto [width, height] = server_size(gdk);
  bool outside = event->x_root < left || event->y_root < top || event->x_root >= left + width ||
                 event->y_root >= top + height;
  if (!outside) return FALSE;
  self->pressed_outside_ = event->button;
  return TRUE;
}

// Runs after the window has offered the key to its page: WebKit hands back, once more, a key the
// page did not use (an Escape that cancelled no edit), and only that one hides the panel.
gboolean WebWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event->keyval != GDK_KEY_Escape || !self->is_panel()) return FALSE;
  self->resign();
  return TRUE;
}

// Tab past the page's last control (or Shift+Tab before its first) asks the window to move the
// focus on, to the window itself, where it reaches no control. It goes round inside the page.
gboolean WebWindow::on_focus_move(GtkWidget*, GtkDirectionType direction, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  bool tab = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_TAB_BACKWARD;
  if (!tab || gtk_window_get_focus(self->window_) != GTK_WIDGET(self->view_)) return FALSE;
  self->evaluate(focus_end_script(direction == GTK_DIR_TAB_FORWARD));
  return TRUE;
}

}  // namespace tavlin_shell::gtk
