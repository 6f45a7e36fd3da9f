// The shell's window handle over a WebWindow, and the monitors as GDK reports them.
#include "window_handle.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "announce.hpp"
#include "web_window.hpp"

namespace tavlin_shell::gtk {

// GDK reports logical rectangles, which are multiplied by the integer scale. For example, at scale
// 2, a geometry of 1920x1080 at (1920, 0) becomes 3840x2160 at (3840, 0). A monitor without a
// model is named "monitor N" after its index.
ui::Monitor describe_monitor(GdkMonitor* monitor, int index) {
  int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  GdkRectangle workarea;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &workarea);
  auto physical = [scale](const GdkRectangle& r) {
    return ui::PhysicalRect{{r.x * scale, r.y * scale},
                            {static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale)}};
  };
  const char* model = gdk_monitor_get_model(monitor);
  return ui::Monitor{model != nullptr ? model : "monitor " + std::to_string(index), physical(geometry),
                     physical(workarea), static_cast<double>(scale)};
}

// Returned in GDK's index order, and that index supplies the fallback name, so names stay stable
// while the monitor set is unchanged.
std::vector<ui::Monitor> monitors_of(GdkDisplay* display) {
  std::vector<ui::Monitor> monitors;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i), i));
  }
  return monitors;
}

namespace {

// The shell's window handle: looks its window up on every call, so a closed window fails.
class GtkWindowHandle : public ui::Window {
 public:
  // Sharing ownership of the backend's state keeps the windows map readable for as long as any
  // handle exists.
  GtkWindowHandle(std::shared_ptr<GtkBackend::Shared> shared, std::string label)
      : shared_(std::move(shared)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  tavlin_base::Result<void> set_size(ui::LogicalSize size) override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    (*window)->set_size(size.width, size.height);
    return {};
  }
  // A resize is carried out later by the X server, so the size reported is the one asked for
  // (the panel is placed right after its height changes), plus the window manager's frame.
  tavlin_base::Result<ui::PhysicalSize> outer_size() const override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    GtkWidget* widget = GTK_WIDGET((*window)->gtk_window());
    int scale = gtk_widget_get_scale_factor(widget);
    // Starts from the size last requested, not GDK's current size, so a resize still pending on
    // the X server is already counted.
    auto [width, height] = (*window)->requested_size();
    // The frame is added only for a mapped window. An unmapped one has no frame, and its requested
    // size is returned unchanged.
    if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk != nullptr && gtk_widget_get_mapped(widget)) {
      // Both from the X server: GDK's own size may still be the one before a resize.
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      auto [client_width, client_height] = server_size(gdk);
      // Frame minus client is the decoration. For example, requested 400x300, server client
      // 400x300 and frame 402x330 give 402x330, which becomes 804x660 at scale 2.
      width += frame.width - static_cast<int>(std::lround(client_width));
      height += frame.height - static_cast<int>(std::lround(client_height));
    }
    return ui::PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
  }
  tavlin_base::Result<ui::PhysicalPosition> outer_position() const override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    int x = 0;
    int y = 0;
    // GDK reports the position in logical units; it is scaled to device pixels like the sizes
    // above.
    gtk_window_get_position((*window)->gtk_window(), &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET((*window)->gtk_window()));
    return ui::PhysicalPosition{x * scale, y * scale};
  }
  tavlin_base::Result<double> scale_factor() const override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET((*window)->gtk_window())));
  }
  // WebKitGTK zooms its page by the screen's font resolution over 96 dots per inch.
  tavlin_base::Result<double> page_scale() const override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(GTK_WIDGET((*window)->gtk_window())));
    // A resolution that is not positive counts as no zoom. For example, 144 dpi gives 1.5, and 96
    // dpi gives 1.0.
    return resolution > 0 ? resolution / 96.0 : 1.0;
  }
  tavlin_base::Result<bool> is_visible() const override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    return gtk_widget_get_visible(GTK_WIDGET((*window)->gtk_window())) != FALSE;
  }
  tavlin_base::Result<void> set_arrow(ui::Arrow arrow) override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    (*window)->set_arrow(arrow);
    return {};
  }
  tavlin_base::Result<void> announce(const std::string& text) override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    gtk::announce((*window)->gtk_window(), text);
    return {};
  }
  tavlin_base::Result<std::vector<ui::Monitor>> available_monitors() const override {
    // The monitor methods do not look the window up, so they still work after it has closed.
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return tavlin_base::fail("no display");
    return monitors_of(display);
  }
  tavlin_base::Result<std::optional<ui::Monitor>> primary_monitor() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return tavlin_base::fail("no display");
    std::optional<ui::Monitor> primary;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // The primary monitor is matched by index, so its fallback name agrees with monitors_of. With
    // no primary monitor, or no match, the optional stays empty.
    for (int i = 0; monitor != nullptr && i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) primary = describe_monitor(monitor, i);
    }
    return primary;
  }
  // This method needs only the application, not the window. Without a running application it
  // fails, and nothing is queued.
  tavlin_base::Result<void> run_on_main_thread(std::function<void()> task) override {
    App* app = shared_->app;
    if (app == nullptr) return tavlin_base::fail("the event loop is not running");
    app->post_main(std::move(task));
    return {};
  }
  tavlin_base::Result<std::shared_ptr<ui::appkit::NativeWindow>> native_window() override {
    tavlin_base::Result<std::shared_ptr<WebWindow>> window = find();
    if (!window) return tavlin_base::fail(window.error());
    return (*window)->native();
  }

 private:
  // The label is looked up on every call, so once the backend removes the window from the map,
  // each window method fails with "window <label> is closed".
  tavlin_base::Result<std::shared_ptr<WebWindow>> find() const {
    auto found = shared_->windows.find(label_);
    if (found == shared_->windows.end()) return tavlin_base::fail("window " + label_ + " is closed");
    return found->second;
  }

  std::shared_ptr<GtkBackend::Shared> shared_;
  std::string label_;
};


}  // namespace

// Creating a handle does not check that the label exists; the first call that uses it does.
std::shared_ptr<ui::Window> window_handle(const std::shared_ptr<GtkBackend::Shared>& shared, std::string label) {
  return std::make_shared<GtkWindowHandle>(shared, std::move(label));
}

}  // namespace tavlin_shell::gtk
