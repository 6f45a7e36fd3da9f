// The AppKit messages of a shell window, carried out with GTK.
#include "native_window.hpp"

#include <cmath>
#include <string>

#include "layer_surface.hpp"
#include "shared.hpp"
#include "tavlin_shell/ui/geometry.hpp"
#include "web_window.hpp"

namespace tavlin_shell::gtk {

// The flag picks what widget() resolves to: true gives the GtkWindow, false the web view. Only a
// weak reference to the WebWindow is held, so once it is gone widget() yields null and every
// setter below does nothing.
GtkView::GtkView(std::weak_ptr<WebWindow> window, bool content) : window_(std::move(window)), content_(content) {}

// Each call builds a new GtkView for the web view, so two calls never return the same object; the
// web view's own view reports no subviews.
std::vector<std::shared_ptr<ui::appkit::NativeView>> GtkView::subviews() {
  if (!content_) return {};
  // The content view holds the web view.
  return {std::make_shared<GtkView>(window_, false)};
}

// Only the width and height sizable bits are read, mapped to GTK's horizontal and vertical expand
// flags; every other bit of the mask is ignored.
void GtkView::setAutoresizingMask(std::uint64_t mask) {
  if (GtkWidget* widget = this->widget()) {
    gtk_widget_set_hexpand(widget, (mask & ui::appkit::kViewWidthSizable) != 0);
    gtk_widget_set_vexpand(widget, (mask & ui::appkit::kViewHeightSizable) != 0);
  }
}

// Nothing happens unless setWantsLayer(true) came first. The radius is rounded to whole pixels,
// e.g. 7.6 gives the rule "* { border-radius: 8px; }", added to the widget's style context at
// application priority.
void GtkView::setLayerCornerRadius(double radius) {
  GtkWidget* widget = this->widget();
  if (widget == nullptr || !wants_layer_) return;
  GRefPtr<GtkCssProvider> css = adopt_ref(gtk_css_provider_new());
  std::string rule = "* { border-radius: " + std::to_string(std::lround(radius)) + "px; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// The window is locked on every call rather than cached, so a view can outlive its WebWindow.
GtkWidget* GtkView::widget() const {
  std::shared_ptr<WebWindow> window = window_.lock();
  if (!window) return nullptr;
  return content_ ? GTK_WIDGET(window->gtk_window()) : GTK_WIDGET(window->web_view());
}

// The content view is made once here and contentView() hands out that same object each time.
GtkNativeWindow::GtkNativeWindow(std::weak_ptr<WebWindow> window)
    : window_(std::move(window)), content_(std::make_shared<GtkView>(window_, true)) {}

GtkWindow* GtkNativeWindow::gtk() const {
  std::shared_ptr<WebWindow> window = window_.lock();
  return window ? window->gtk_window() : nullptr;
}

// Showing a hidden window opens a new focus round, so a resign-key check that on_focus_out posted
// earlier sees a different round and is dropped. The activation policy is applied before the show,
// and the raise only happens once a GdkWindow exists.
void GtkNativeWindow::orderFrontRegardless() {
  std::shared_ptr<WebWindow> window = window_.lock();
  if (window) {
    GtkWindow* w = window->gtk_window();
    if (!gtk_widget_get_visible(GTK_WIDGET(w))) window->begin_focus_round();
    window->apply_activation_policy();
    gtk_widget_show_all(GTK_WIDGET(w));
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(gdk);
  }
}

// The new focus round clears focused_in_round_ before the hide, so the focus-out that hiding
// causes is not taken as the window resigning key.
void GtkNativeWindow::orderOut() {
  std::shared_ptr<WebWindow> window = window_.lock();
  if (!window) return;
  window->begin_focus_round();
  gtk_widget_hide(GTK_WIDGET(window->gtk_window()));
}

// Only a visible window whose class allows it is presented; without a class canBecomeKeyWindow()
// is false, so nothing happens. The GDK focus request follows the present.
void GtkNativeWindow::makeKeyWindow() {
  GtkWindow* w = gtk();
  if (w == nullptr || !canBecomeKeyWindow() || !gtk_widget_get_visible(GTK_WIDGET(w))) return;
  gtk_window_present_with_time(w, GDK_CURRENT_TIME);
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_focus(gdk, GDK_CURRENT_TIME);
}

// Clears the focused widget inside the window; it does not change which toplevel is active.
void GtkNativeWindow::resignKeyWindow() {
  if (GtkWindow* w = gtk()) gtk_window_set_focus(w, nullptr);
}

// The order matters: makeKeyWindow ignores a hidden window, so it must be shown first.
void GtkNativeWindow::makeKeyAndOrderFront() {
  orderFrontRegardless();
  makeKeyWindow();
}

// Any GtkView, content or web view alike, focuses the web view; null or a view of another type
// clears the window's focus.
void GtkNativeWindow::makeFirstResponder(std::shared_ptr<ui::appkit::NativeView> view) {
  auto* gtk_view = dynamic_cast<GtkView*>(view.get());
  std::shared_ptr<WebWindow> window = window_.lock();
  if (window == nullptr) return;
  if (gtk_view == nullptr) {
    gtk_window_set_focus(window->gtk_window(), nullptr);
    return;
  }
  // The content view passes the focus on to the page it holds.
  gtk_widget_grab_focus(GTK_WIDGET(window->web_view()));
}

bool GtkNativeWindow::isVisible() const {
  GtkWindow* w = gtk();
  return w != nullptr && gtk_widget_get_visible(GTK_WIDGET(w));
}

// Any level above the normal one floats over other windows.
void GtkNativeWindow::setLevel(std::int64_t level) {
  if (GtkWindow* w = gtk()) gtk_window_set_keep_above(w, level > 0);
}

void GtkNativeWindow::setAlphaValue(double alpha) {
  if (GtkWindow* w = gtk()) gtk_widget_set_opacity(GTK_WIDGET(w), alpha);
}

void GtkNativeWindow::setContentSize(double width, double height) {
  if (std::shared_ptr<WebWindow> window = window_.lock()) window->set_size(width, height);
}

// A window that is not opaque is made app-paintable, so GTK paints no background and the page's
// transparency can show.
void GtkNativeWindow::setOpaque(bool value) {
  if (GtkWindow* w = gtk()) gtk_widget_set_app_paintable(GTK_WIDGET(w), !value);
}

// An empty input region lets every pointer event fall through to whatever lies below; a null
// region restores the default input shape over the whole window.
void GtkNativeWindow::setIgnoresMouseEvents(bool value) {
  GtkWindow* w = gtk();
  if (w == nullptr) return;
  if (value) {
    GUniquePtr<cairo_region_t> nothing(cairo_region_create());
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nothing.get());
  } else {
    gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
  }
}

// Joining all spaces makes the window sticky; moving to the active space is what an X11 window
// does when it is shown again.
void GtkNativeWindow::setCollectionBehavior(std::uint64_t behavior) {
  GtkWindow* w = gtk();
  if (w == nullptr) return;
  if ((behavior & ui::appkit::kCollectionBehaviorCanJoinAllSpaces) != 0) {
    gtk_window_stick(w);
  } else {
    gtk_window_unstick(w);
  }
}

// The non-activating panel bit: a utility window that takes focus only when asked.
void GtkNativeWindow::setStyleMask(std::uint64_t mask) {
  GtkWindow* w = gtk();
  if (w == nullptr) return;
  constexpr std::uint64_t kNonActivatingPanel = ui::appkit::kWindowStyleMaskNonactivatingPanel;
  // The type hint is only changed while the window is unmapped; on a shown window only
  // focus-on-map and decoration follow the new mask.
  if (!gtk_widget_get_mapped(GTK_WIDGET(w))) {
    gtk_window_set_type_hint(w, (mask & kNonActivatingPanel) != 0 ? GDK_WINDOW_TYPE_HINT_UTILITY
                                                                  : GDK_WINDOW_TYPE_HINT_NORMAL);
  }
  gtk_window_set_focus_on_map(w, (mask & kNonActivatingPanel) == 0);
  gtk_window_set_decorated(w, (mask & ui::appkit::kWindowStyleMaskTitled) != 0);
}

void GtkNativeWindow::setBackgroundColor(ui::appkit::Color color) {
  std::shared_ptr<WebWindow> window = window_.lock();
  if (!window) return;
  // Every colour other than Clear becomes opaque white.
  GdkRGBA rgba = color == ui::appkit::Color::Clear ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
  webkit_web_view_set_background_color(window->web_view(), &rgba);
}

void GtkNativeWindow::setFrameTopLeftPoint(double x, double y) {
  GtkWindow* w = gtk();
  if (w == nullptr) return;
  // With no primary monitor the height stays 0 when it is passed to screen_top_left; the result is
  // rounded to whole pixels before the move.
  GdkRectangle primary{0, 0, 0, 0};
  if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
    gdk_monitor_get_geometry(monitor, &primary);
  }
  ui::LogicalPosition on_screen = ui::screen_top_left({x, y}, primary.height);
  move_window(w, static_cast<int>(std::lround(on_screen.x)), static_cast<int>(std::lround(on_screen.y)));
}

}  // namespace tavlin_shell::gtk
