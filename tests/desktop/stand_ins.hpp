#pragma once
// Stand-ins for the desktop's session services, on the real D-Bus protocol: a tray host
// (org.kde.StatusNotifierWatcher) and a notification server (org.freedesktop.Notifications).
//
// Threads: the services run a GLib loop of their own on a thread of their own; every public
// member may be called from any thread.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavlin_test {

struct ShownNotification {
  std::string app_name;
  std::string icon;
  std::string summary;
  std::string body;
};

class StandIns {
 public:
  // Owns both names on the session bus before it returns; fails the process when it cannot.
  StandIns();
  ~StandIns();
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // The bus names of registered tray items, in registration order.
  std::vector<std::string> items() const;
  std::vector<ShownNotification> notifications() const;

  // Waits until `ready` holds (checked under the lock after each change) or the time is up.
  template <class Predicate>
  bool wait(Predicate ready, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ready(items_, notifications_); });
  }

  struct Loop;

 private:
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* property, GError** error, gpointer self);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> items_;                  // guarded by mutex_
  std::vector<ShownNotification> notifications_;    // guarded by mutex_
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace tavlin_test

// ---------------------------------------------------------------------------------------------
// A tray host on its own: a StatusNotifier watcher that can start after the application, refuse
// registrations and restart, and that draws a registered item on a panel as a GTK host does.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace tavlin_test {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

// What a host reads from a registered item to draw it.
struct TrayItemLook {
  std::string icon_name;
  std::string icon_theme_path;
  int pixmap_width = 0;  // the largest of the item's pixmaps; 0 when it has none
  int pixmap_height = 0;
  std::vector<std::uint8_t> pixmap_argb;  // ARGB32 in network byte order
};

// An opaque RGB picture, rows tightly packed.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

class StandInTrayHost {
 public:
  // Connects to the session bus; the watcher name stays free until start().
  StandInTrayHost();
  ~StandInTrayHost();
  StandInTrayHost(const StandInTrayHost&) = delete;
  StandInTrayHost& operator=(const StandInTrayHost&) = delete;

  // Serves the watcher and owns its name before it returns. The first `refusals` registrations
  // are answered org.freedesktop.DBus.Error.UnknownObject, as by a watcher that owns its name a
  // moment before it exports its object.
  void start(int refusals = 0);
  // Withdraws the watcher and gives its name up, as a host that quits.
  void stop();

  // Accepted registrations (bus names), across starts, in order.
  std::vector<std::string> items() const;
  int refused() const;
  // The item's look, read right after its registration was accepted; nothing until the item
  // answered.
  std::optional<TrayItemLook> look(const std::string& item) const;

  struct Loop;

 private:
  void run(std::function<void()> task);
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection* connection, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* property, GError** error, gpointer self);
  static void on_read(GObject* source, GAsyncResult* result, gpointer self);

  mutable std::mutex mutex_;
  std::vector<std::string> items_;            // guarded by mutex_
  std::map<std::string, TrayItemLook> looks_;  // guarded by mutex_
  int refusals_left_ = 0;                      // guarded by mutex_
  int refused_ = 0;                            // guarded by mutex_
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;  // loop thread only
  std::thread thread_;
};

// How a host shows an item: by its icon name (looked up with the item's theme path added; a
// symbolic icon painted in the panel's text colour), or by its pixmap.
// How hosts draw an item: GTK ones look the name up and paint a symbolic icon in the panel's text
// colour; KDE rewrites the icon's colour-scheme stylesheet with the panel's colours; other Qt
// hosts draw the icon file as it is; any host may take the pixmap.
enum class DrawnBy { Name, ColorScheme, File, Pixmap };

// The item drawn at `icon_size` in the middle of a 32 px high panel of `background` with text in
// `foreground`. Nothing when the item has no icon of that kind (name not found, no pixmap).
std::optional<Picture> draw_on_panel(const TrayItemLook& look, DrawnBy how, Rgb background, Rgb foreground,
                                     int icon_size);

// The pictures side by side, each pixel a `scale` × `scale` block, as a PNG file.
bool save_png(const std::vector<Picture>& pictures, int scale, const std::string& path);

}  // namespace tavlin_test
