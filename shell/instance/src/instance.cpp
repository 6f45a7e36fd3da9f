#include "tavlin_shell/instance.hpp"

#include <optional>
#include <string>
#include <utility>

#include "tavlin_shell/glib.hpp"

namespace tavlin_shell::instance {
namespace {

// The process's claim. The primary's application is kept until the process ends: it holds the
// name.
struct Claimed {
  GRefPtr<GApplication> primary;
  std::optional<std::string> problem;  // the claim ran alone
  std::function<void()> handler;
  bool pending = false;  // activated before any handler was set
};

Claimed& claimed() {
  static Claimed instance;
  return instance;
}

void on_activate_signal(GApplication*, gpointer) {
  Claimed& c = claimed();
  if (c.handler) {
    c.handler();
  } else {
    c.pending = true;
  }
}

Claim alone(std::string problem) {
  claimed().problem = problem;
  return {Role::Alone, std::move(problem)};
}

// Why the session bus cannot be reached.
std::string no_bus_reason() {
  GUniqueOutPtr<GError> error;
  GRefPtr<GDBusConnection> bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  return error ? std::string("no session bus: ") + error->message : "no session bus";
}

// GApplication's object path for `app_id`.
std::string object_path(const std::string& app_id) {
  std::string path = "/" + app_id;
  for (char& c : path) c = c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

GRefPtr<GVariant> call(GDBusConnection* bus, const std::string& destination, const std::string& path,
                       const char* interface, const char* method, GVariant* args, int timeout_ms, GError** error) {
  return adopt_ref(g_dbus_connection_call_sync(bus, destination.c_str(), path.c_str(), interface, method, args, nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, error));
}

// Why the process that holds `app_id` counts as not answering, or nothing when none holds it or
// it answers. GApplication's own registration would ask it for its actions with the bus's
// default wait of 25 s, then run this launch as a second instance; its main loop, which serves
// that question, is asked the same here with a short wait instead.
std::optional<std::string> silent_holder(const std::string& app_id) {
  GRefPtr<GDBusConnection> bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return std::nullopt;
  constexpr const char* kBus = "org.freedesktop.DBus";
  GRefPtr<GVariant> owned = call(bus.get(), kBus, "/org/freedesktop/DBus", kBus, "NameHasOwner",
                                 g_variant_new("(s)", app_id.c_str()), kAnswerWaitMs, nullptr);
  if (!owned) return std::nullopt;
  gboolean has_owner = FALSE;
  g_variant_get(owned.get(), "(b)", &has_owner);
  if (!has_owner) return std::nullopt;

  GUniqueOutPtr<GError> error;
  GRefPtr<GVariant> actions =
      call(bus.get(), app_id, object_path(app_id), "org.gtk.Actions", "List", nullptr, kAnswerWaitMs, error.out());
  if (actions) return std::nullopt;
  if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return std::nullopt;
  std::string holder = "the running instance";
  if (GRefPtr<GVariant> pid = call(bus.get(), kBus, "/org/freedesktop/DBus", kBus, "GetConnectionUnixProcessID",
                                   g_variant_new("(s)", app_id.c_str()), kAnswerWaitMs, nullptr)) {
    guint32 number = 0;
    g_variant_get(pid.get(), "(u)", &number);
    holder += " (process " + std::to_string(number) + ")";
  }
  return holder + " does not answer within " + std::to_string(kAnswerWaitMs / 1000) + " seconds";
}

}  // namespace

Claim claim(const std::string& app_id) {
  if (!g_application_id_is_valid(app_id.c_str())) return alone("not a valid application id: " + app_id);
  if (std::optional<std::string> silent = silent_holder(app_id)) return {Role::Unresponsive, std::move(*silent)};
  GRefPtr<GApplication> app = adopt_ref(g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate_signal), nullptr);

  GUniqueOutPtr<GError> error;
  bool registered = g_application_register(app.get(), nullptr, error.out()) != FALSE;
  if (!registered) return alone(error ? error->message : "the application could not be registered");
  // GApplication goes on as a primary of its own when there is no bus to ask.
  GDBusConnection* bus = g_application_get_dbus_connection(app.get());
  if (bus == nullptr) return alone(no_bus_reason());

  if (g_application_get_is_remote(app.get())) {
    g_application_activate(app.get());
    // The request is only queued on the connection: it must leave before this process ends.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    return {Role::HandedOver, {}};
  }
  claimed().primary = std::move(app);
  return {Role::Primary, {}};
}

tavlin_base::Result<void> on_activate(std::function<void()> handler) {
  Claimed& c = claimed();
  if (c.problem) return tavlin_base::fail(*c.problem);
  if (!c.primary) return {};
  c.handler = std::move(handler);
  if (c.pending && c.handler) {
    c.pending = false;
    c.handler();
  }
  return {};
}

}  // namespace tavlin_shell::instance
