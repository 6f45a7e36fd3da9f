// Transient scopes of the systemd user manager, over the session bus.
#include "sidecar_scope.hpp"

#include <errno.h>
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "tavlin_shell/glib.hpp"
#include "tavlin_shell/log.hpp"

namespace tavlin_shell::detail {
namespace {

constexpr const char* kLogTarget = "tavlin_shell::sidecar";
constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// A manager that does not answer within this is treated as absent.
constexpr int kCallTimeoutMs = 2000;

// The scopes of one run are named "<program>-client-<our pid>-<child pid>.scope"; the program's
// name keeps only what a unit name may hold.
std::string unit_prefix() {
  // Every character outside letters, digits, '_' and '.' becomes '_'. For example, "my-app" gives
  // "my_app-client-", so the only '-' after the prefix are the separators the unit names add.
  std::string name = program_invocation_short_name;
  for (char& c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!allowed) c = '_';
  }
  return name + "-client-";
}

// The session bus, without starting one: a process with no bus given and none at the usual place
// has no manager to talk to.
GDBusConnection* session_bus() {
  // This is computed once per process, and the static initialisation is thread-safe. A bus found
  // missing stays missing as a null pointer for the rest of the process.
  static GRefPtr<GDBusConnection> connection = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    bool known = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ||
                 (runtime != nullptr && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored));
    if (!known) return GRefPtr<GDBusConnection>();
    GUniqueOutPtr<GError> error;
    GRefPtr<GDBusConnection> bus = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    // error is set whenever g_bus_get_sync answers null.
    if (!bus) log::debug(kLogTarget, std::string("no session bus for scopes: ") + error->message);
    return bus;
  }();
  return connection.get();
}

GRefPtr<GVariant> call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
                       std::string& failure) {
  GUniqueOutPtr<GError> error;
  // NO_AUTO_START keeps the bus from starting a manager that is not running. A call that gets no
  // answer within kCallTimeoutMs fails like any other.
  GRefPtr<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      bus, kManagerName, kManagerPath, kManagerInterface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, error.out()));
  // `failure` is written only when the call fails, and then holds the error's text.
  if (!reply) failure = error->message;
  return reply;
}

bool manager_present(GDBusConnection* bus) {
  // No error is collected here: a failed or timed-out call counts as the name having no owner.
  GRefPtr<GVariant> reply = adopt_ref(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kManagerName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned != FALSE;
}

void send_kill(GDBusConnection* bus, const std::string& unit) {
  GRefPtr<GDBusMessage> message =
      adopt_ref(g_dbus_message_new_method_call(kManagerName, kManagerPath, kManagerInterface, "KillUnit"));
  // "all" sends the signal to every process of the unit, not only to its main one.
  g_dbus_message_set_body(message.get(), g_variant_new("(ssi)", unit.c_str(), "all", SIGKILL));
  g_dbus_message_set_flags(message.get(), static_cast<GDBusMessageFlags>(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                                         G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
  GUniqueOutPtr<GError> error;
  // Written out before this returns, so that a process about to end has still asked.
  if (!g_dbus_connection_send_message(bus, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, error.out()) ||
      !g_dbus_connection_flush_sync(bus, nullptr, error.out())) {
    // The || stops at the first failing step, so `error` holds the message of whichever step
    // failed.
    log::warn(kLogTarget, "could not end the scope " + unit + ": " + error->message);
  }
}

// The scopes of this program whose run has ended: their pid is gone, or is now another program.
void end_scopes_left_by_others(GDBusConnection* bus, const std::string& prefix) {
  std::string failure;
  // For example, "my_app-client-*.scope" matches the scopes of every run of this program.
  std::string pattern = prefix + "*.scope";
  const char* patterns[] = {pattern.c_str(), nullptr};
  // An empty state list selects units in any state.
  const char* any_state[] = {nullptr};
  GRefPtr<GVariant> reply = call(bus, "ListUnitsByPatterns", g_variant_new("(^as^as)", any_state, patterns),
                          "(a(ssssssouso))", failure);
  if (!reply) {
    log::debug(kLogTarget, "could not list earlier scopes: " + failure);
    return;
  }
  std::error_code ignored;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ignored);
  GRefPtr<GVariant> units = adopt_ref(g_variant_get_child_value(reply.get(), 0));
  for (gsize i = 0; i < g_variant_n_children(units.get()); ++i) {
    const char* name = nullptr;
    GRefPtr<GVariant> unit = adopt_ref(g_variant_get_child_value(units.get(), i));
    g_variant_get_child(unit.get(), 0, "&s", &name);
    // Each listed name matches the pattern, so it starts with the prefix. For example, what is
    // left is "1000-1234.scope".
    std::string_view rest = std::string_view(name).substr(prefix.size());
    pid_t owner = 0;
    // from_chars stops at the first '-'. So "1000-1234.scope" gives 1000: the pid of the run that
    // made the scope, not the child's pid.
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
    // Names whose run pid cannot be read are skipped, as are this process's own scopes.
    if (ec != std::errc{} || owner == ::getpid()) continue;
    // If the pid no longer exists, read_symlink sets `ignored` and the scope is ended. If the pid
    // was reused by another program, the paths differ and the scope is ended as well.
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(owner) + "/exe", ignored);
    if (!ignored && exe == self) continue;  // a run of ours that is still going
    log::info(kLogTarget, std::string("ending what an earlier run left in ") + name);
    send_kill(bus, name);
  }
}

const std::string& prefix() {
  static const std::string text = unit_prefix();
  return text;
}

}  // namespace

void end_left_scopes() {
  static std::once_flag cleaned;
  // Concurrent first callers wait until the single cleanup has finished.
  std::call_once(cleaned, [] {
    GDBusConnection* bus = session_bus();
    if (bus != nullptr && manager_present(bus)) end_scopes_left_by_others(bus, prefix());
  });
}

std::string place_in_scope(pid_t pid) {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr || !manager_present(bus)) return {};
  // Left scopes are cleaned before this run's first scope is made, and only when a manager
  // answered.
  end_left_scopes();

  // For example, with our pid 1000 and child 1234 this gives "my_app-client-1000-1234.scope". This
  // is the form end_scopes_left_by_others parses.
  std::string unit = prefix() + std::to_string(::getpid()) + "-" + std::to_string(pid) + ".scope";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  std::string description = std::string("started by ") + program_invocation_short_name;
  g_variant_builder_add(&properties, "(sv)", "Description", g_variant_new_string(description.c_str()));
  // The PIDs property moves the already running child into the new unit.
  guint32 pids[] = {static_cast<guint32>(pid)};
  g_variant_builder_add(&properties, "(sv)", "PIDs",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, pids, 1, sizeof(guint32)));
  GVariantBuilder no_aux;
  g_variant_builder_init(&no_aux, G_VARIANT_TYPE("a(sa(sv))"));
  std::string failure;
  GRefPtr<GVariant> reply = call(bus, "StartTransientUnit",
                          g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &properties, &no_aux), "(o)", failure);
  if (!reply) {
    log::warn(kLogTarget, "the client runs without a scope of its own: " + failure);
    return {};
  }
  return unit;
}

void end_scope(const std::string& unit) {
  // There is no check for the manager here. A failed send is only logged by send_kill.
  if (GDBusConnection* bus = session_bus()) send_kill(bus, unit);
}

}  // namespace tavlin_shell::detail
