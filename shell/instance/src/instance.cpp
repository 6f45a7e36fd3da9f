#include "tavlin_shell/instance.hpp"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <utility>

namespace tavlin_shell::instance {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The process's claim. The primary's application is kept until the process ends: it holds the
// name.
struct Claimed {
  std::unique_ptr<GApplication, ObjectUnref> primary;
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
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr error(raw);
  return error ? std::string("no session bus: ") + error->message : "no session bus";
}

}  // namespace

Claim claim(const std::string& app_id) {
  if (!g_application_id_is_valid(app_id.c_str())) return alone("not a valid application id: " + app_id);
  std::unique_ptr<GApplication, ObjectUnref> app(g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate_signal), nullptr);

  GError* raw = nullptr;
  bool registered = g_application_register(app.get(), nullptr, &raw) != FALSE;
  ErrorPtr error(raw);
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
