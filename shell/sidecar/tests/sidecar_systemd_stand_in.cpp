// A stand-in for the systemd user manager on the session bus, as far as the sidecar uses it:
// StartTransientUnit with PIDs, KillUnit and ListUnitsByPatterns. A scope's membership follows the
// processes' parents, as a cgroup's would: every few milliseconds each process whose parent is a
// member becomes one, and stays one wherever it moves. Each call is printed on standard output
// ("start NAME PID", "kill NAME", "list PATTERN"), after "ready" once the name is owned.
#include <fnmatch.h>
#include <gio/gio.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace {

constexpr const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <method name="StartTransientUnit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a(sv)" direction="in"/>
      <arg type="a(sa(sv))" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="KillUnit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="ListUnitsByPatterns">
      <arg type="as" direction="in"/><arg type="as" direction="in"/><arg type="a(ssssssouso)" direction="out"/>
    </method>
  </interface>
</node>)xml";

std::map<std::string, std::set<int>> g_scopes;

// Reads /proc/PID/stat and searches for the last ')' because the command name before it may itself
// contain ')'. The state letter sits two characters after it. An unreadable or vanished process
// gives an empty line and so false, and a zombie ('Z') counts as ended.
bool alive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The parent PID is the fourth field, starting four characters after the last ')': in "(sh) S 123
// ..." it reads 123. A missing file or a line too short gives 0.
int parent_of(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return 0;
  return std::atoi(text.c_str() + close + 4);
}

// Snapshots every process's parent, then repeats passes over each scope until one adds nothing,
// because the map runs in PID order. With member 100, child 200 and grandchild 150 of 200, the
// first pass adds 200 and the second adds 150. Members are never removed, so a reparented orphan
// stays in.
gboolean follow_children(gpointer) {
  std::map<int, int> parents;
  // With the error_code overload, an unreadable /proc yields an empty walk instead of an
  // exception.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    std::string name = entry.path().filename();
    // Only all-digit entries are processes; "self", "sys" and the like are skipped.
    if (name.find_first_not_of("0123456789") == std::string::npos) parents[std::stoi(name)] = parent_of(name);
  }
  // Each scope is grown separately, so one PID can belong to several scopes.
  for (auto& [unit, members] : g_scopes) {
    for (bool grew = true; grew;) {
      grew = false;
      for (auto [pid, parent] : parents) {
        if (members.contains(parent) && members.insert(pid).second) grew = true;
      }
    }
  }
  return G_SOURCE_CONTINUE;
}

// Flushed per line so a reader on a pipe sees each call at once instead of when the buffer fills.
void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
             GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "StartTransientUnit") {
    const char* unit = nullptr;
    GVariantIter* properties = nullptr;
    // The mode and the auxiliary units are skipped by passing nullptr for them.
    g_variant_get(args, "(&s&sa(sv)@a(sa(sv)))", &unit, nullptr, &properties, nullptr);
    const char* key = nullptr;
    GVariant* value = nullptr;
    std::set<int> members;
    while (g_variant_iter_next(properties, "(&sv)", &key, &value)) {
      if (std::string(key) == "PIDs") {
        gsize count = 0;
        // PIDs arrive as "au"; the fixed array gives `count` uint32 values without copying them
        // one by one.
        const auto* pids = static_cast<const guint32*>(g_variant_get_fixed_array(value, &count, sizeof(guint32)));
        for (gsize i = 0; i < count; ++i) members.insert(static_cast<int>(pids[i]));
      }
      g_variant_unref(value);
    }
    g_variant_iter_free(properties);
    // One line per PID in ascending order; a scope without PIDs prints nothing but is still
    // recorded.
    for (int pid : members) print(std::string("start ") + unit + " " + std::to_string(pid));
    g_scopes[unit] = std::move(members);
    // Every start returns the same job path; no job is tracked.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
  } else if (name == "KillUnit") {
    const char* unit = nullptr;
    gint32 sig = 0;
    g_variant_get(args, "(&s&si)", &unit, nullptr, &sig);
    // Printed before the lookup, so a kill of an unknown unit is recorded too.
    print(std::string("kill ") + unit);
    auto found = g_scopes.find(unit);
    if (found == g_scopes.end()) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit", "not loaded");
      return;
    }
    // Refreshes membership just before signalling, so children forked since the last 5 ms tick are
    // reached.
    follow_children(nullptr);
    for (int pid : found->second) {
      // Members that have ended or are zombies are skipped; the rest get the caller's signal.
      if (alive(pid)) ::kill(pid, sig);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    GVariantIter* states = nullptr;
    GVariantIter* patterns = nullptr;
    g_variant_get(args, "(asas)", &states, &patterns);
    std::set<std::string> wanted;
    const char* pattern = nullptr;
    while (g_variant_iter_next(patterns, "&s", &pattern)) {
      wanted.insert(pattern);
      print(std::string("list ") + pattern);
    }
    g_variant_iter_free(states);
    g_variant_iter_free(patterns);
    GVariantBuilder units;
    g_variant_builder_init(&units, G_VARIANT_TYPE("a(ssssssouso)"));
    for (const auto& [unit, members] : g_scopes) {
      bool running = false;
      for (int pid : members) running = running || alive(pid);
      bool matches = false;
      // Patterns are shell globs; with no patterns nothing matches, so the reply is empty.
      for (const auto& p : wanted) matches = matches || fnmatch(p.c_str(), unit.c_str(), 0) == 0;
      // Only scopes with at least one live member are listed, each reported as loaded, active and
      // running.
      if (running && matches) {
        g_variant_builder_add(&units, "(ssssssouso)", unit.c_str(), "", "loaded", "active", "running", "",
                              "/org/freedesktop/systemd1/unit/x", 0U, "", "/");
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ssssssouso))", &units));
  }
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return 1;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  // Only method calls are handled; there are no property getters or setters.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/systemd1", node->interfaces[0], &vtable, nullptr, nullptr,
                                    &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Losing the name, or failing to get it, quits the loop and so ends the process; "ready" comes
  // only once it is owned.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.systemd1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { print("ready"); },
      [](GDBusConnection*, const gchar*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }, loop,
      nullptr);
  // The timer and on_call both run on the default main context, so g_scopes is never touched by
  // two threads.
  g_timeout_add(5, follow_children, nullptr);
  g_main_loop_run(loop);
  return 0;
}
