#include "tavlin_shell/instance.hpp"

#include <optional>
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

}  // namespace

Claim claim(const std::string& app_id) {
  if (!g_application_id_is_valid(app_id.c_str())) return alone("not a valid application id: " + app_id);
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

Result<void> on_activate(std::function<void()> handler) {
  Claimed& c = claimed();
  if (c.problem) return fail(*c.problem);
  if (!c.primary) return {};
  c.handler = std::move(handler);
  if (c.pending && c.handler) {
    c.pending = false;
    c.handler();
  }
  return {};
}

}  // namespace tavlin_shell::instance
