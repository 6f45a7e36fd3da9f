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
