// The tray icon's menu against a host that reads it the moment the icon registers, as Xfce's
// host does. Each process meets the session bus once: the test runs in a process of its own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shared.hpp"
#include "tray.hpp"

namespace tavlin_shell::gtk {
namespace {

using namespace std::chrono_literals;
namespace ui = tavlin_shell::ui;

constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// A watcher on a connection and a thread of its own. On a registration it asks the item's menu
// for its layout before it answers, and keeps what the menu said.
class EagerHost {
 public:
  EagerHost() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return serving_.has_value(); });
  }
  ~EagerHost() {
    g_main_context_invoke(
        context_.get(),
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_.get());
    thread_.join();
  }
  EagerHost(const EagerHost&) = delete;
  EagerHost& operator=(const EagerHost&) = delete;

  // It owns the watcher's name.
  bool serving() {
    std::lock_guard lock(mutex_);
    return serving_.value_or(false);
  }

  // The layout call's error text, empty when it answered; nothing until an item registered.
  std::optional<std::string> wait_for_layout(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return layout_.has_value(); });
    return layout_;
  }

 private:
  void run() {
    g_main_context_push_thread_default(context_.get());
    GUniquePtr<gchar> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    GRefPtr<GDBusConnection> connection = adopt_ref(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    GRefPtr<GDBusNodeInfo> node = adopt_ref(g_dbus_node_info_new_for_xml(kWatcherXml, nullptr));
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    guint object = g_dbus_connection_register_object(connection.get(), "/StatusNotifierWatcher", node->interfaces[0],
                                                     &vtable, this, nullptr, nullptr);
    GRefPtr<GVariant> owned = adopt_ref(g_dbus_connection_call_sync(
        connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        nullptr));
    {
      std::lock_guard lock(mutex_);
      serving_ = owned.get() != nullptr;
    }
    changed_.notify_all();
    g_main_loop_run(loop_.get());
    g_dbus_connection_unregister_object(connection.get(), object);
    g_main_context_pop_thread_default(context_.get());
  }

  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<EagerHost*>(data);
    GError* raw_error = nullptr;
    GRefPtr<GVariant> layout = adopt_ref(g_dbus_connection_call_sync(
        connection, sender, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1,
        g_variant_new_strv(nullptr, 0)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw_error));
    GUniquePtr<GError> error(raw_error);
    {
      std::lock_guard lock(self->mutex_);
      self->layout_ = error ? error->message : "";
    }
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GRefPtr<GMainContext> context_ = adopt_ref(g_main_context_new());
  GRefPtr<GMainLoop> loop_ = adopt_ref(g_main_loop_new(context_.get(), FALSE));
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> serving_;        // guarded by mutex_
  std::optional<std::string> layout_;  // guarded by mutex_
  std::thread thread_;
};

TEST(TrayMenuExport, TheMenuIsThereWhenTheIconRegisters) {
  EagerHost host;
  ASSERT_TRUE(host.serving());
  std::unique_ptr<ui::Tray> tray = make_status_notifier_tray();
  const char* bin = std::getenv("TAVLIN_BIN_DIR");
  auto image = tray->load_image(std::filesystem::path(bin != nullptr ? bin : "build/bin") / "icons" / "tray-icon.png");
  ASSERT_TRUE(image) << image.error();
  ui::TrayIconSpec spec;
  spec.id = "tray";
  spec.icon = *image;
  spec.menu.entries.push_back(ui::MenuEntry{ui::MenuEntry::Kind::Item, "quit", "Quit", true, false, {}});
  auto icon = tray->create_icon(std::move(spec));
  ASSERT_TRUE(icon) << icon.error();

  // The main loop serves the icon while the host reads it.
  std::optional<std::string> layout;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!layout && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    layout = host.wait_for_layout(1ms);
  }
  ASSERT_TRUE(layout) << "the icon never registered";
  EXPECT_EQ(*layout, "");
}

}  // namespace
}  // namespace tavlin_shell::gtk
