/*
 * Fake desktop services on a private D-Bus connection, for tests of the tray and of notifications.
 * StandIns owns both the StatusNotifierWatcher and Notifications names, records each registered
 * tray item and each notification, and answers from a loop on a thread of its own. StandInTrayHost
 * owns only the watcher, between start() and stop(), and can refuse a set number of registrations.
 * After each accepted registration it reads the item's properties into a TrayItemLook.
 * draw_on_panel and save_png then render such a look the way several kinds of hosts would and
 * write the results side by side into a PNG.
 */
#include "stand_ins.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <utility>

namespace tavlin_test {
namespace {

constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/><arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/><arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/><arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/><arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
  </interface>
</node>)xml";

[[noreturn]] void die(const char* what, GError* error) {
  std::fprintf(stderr, "stand-ins: %s: %s\n", what, error != nullptr ? error->message : "");
  std::abort();
}

// The watcher's properties, as both stand-ins answer them.
GVariant* watcher_property(std::string_view name, const std::vector<std::string>& items) {
  // Only these two names are special-cased. Any other name the bus passes in, which for this
  // interface is RegisteredStatusNotifierItems, gets the item list as an "as" array.
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const std::string& item : items) g_variant_builder_add(&list, "s", item.c_str());
  return g_variant_builder_end(&list);
}

// A connection of its own to the session bus, so that the stand-in's names and calls are not the
// test's.
GDBusConnection* connect_own_session_bus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) die("no session bus", error);
  // MESSAGE_BUS_CONNECTION makes the connection register with the bus daemon (Hello). Without it,
  // the RequestName calls and the sender names below would not work.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (connection == nullptr) die("cannot connect", error);
  return connection;
}

}  // namespace

// The constructor returns only after both objects are exported and both names are owned. This lets
// a test launch the application right away and have it find the watcher.
StandIns::StandIns() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> owned;
  std::future<void> owned_future = owned.get_future();
  // The thread may capture `owned` by reference because the constructor blocks on its future until
  // set_value has run.
  thread_ = std::thread([this, &owned] {
    // The context is made the thread default before connecting. This way the connection dispatches
    // incoming calls to this thread's loop, which is the only thread that runs on_call and
    // on_property.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = connect_own_session_bus();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
    if (node == nullptr) die("bad introspection data", error);
    // Static, because the registrations keep a pointer to the vtable for as long as they exist.
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    if (g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                          nullptr, &error) == 0 ||
        g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[1],
                                          &vtable, this, nullptr, &error) == 0) {
      die("cannot export", error);
    }
    g_dbus_node_info_unref(node);
    // Each name request runs only after both objects are exported, so a client that sees a name
    // can call into it at once.
    for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
      GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply == nullptr) die(name, error);
      g_variant_unref(reply);
    }
    // Ready is signalled before the loop runs. Because of this, a direct g_main_loop_quit issued
    // from another thread could come before g_main_loop_run and be lost.
    owned.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  owned_future.get();
}

StandIns::~StandIns() {
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  // Joined before the connection is released, so no call handler can still be running on it.
  thread_.join();
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// A copy taken under the lock, because the loop thread appends to the list concurrently.
std::vector<std::string> StandIns::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::vector<ShownNotification> StandIns::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

void StandIns::on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StandIns*>(data);
  std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item may give its object path instead of its bus name; the sender then names it.
    std::string item = service[0] == '/' ? std::string(sender) : std::string(service);
    {
      // The list is updated inside a short scope so the mutex is released before waiters are
      // woken. Otherwise they would wake only to block on it again.
      std::lock_guard lock(self->mutex_);
      self->items_.push_back(item);
    }
    self->changed_.notify_all();
    // A null destination broadcasts the signal to every listener on the bus.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "RegisterStatusNotifierHost" || name == "CloseNotification") {
    // Both are accepted with an empty reply and leave no record.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    // Only app_name, app_icon, summary and body are read. replaces_id, actions, hints and
    // expire_timeout are ignored.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    guint id = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->notifications_.push_back({app, icon, summary, body});
      // The id is the list size after the append, so ids count from 1. The first Notify gets 1 and
      // the third gets 3, and ids are never reused.
      id = static_cast<guint>(self->notifications_.size());
    }
    self->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    // The only capability advertised is "body".
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tavlin", "1", "1.2"));
  } else {
    // A method outside the introspection data is answered with the standard UnknownMethod error,
    // not left unanswered.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* StandIns::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError**, gpointer data) {
  // Goes through items(), so property reads take the same lock as registrations.
  return watcher_property(property, static_cast<StandIns*>(data)->items());
}

}  // namespace tavlin_test

// ---------------------------------------------------------------------------------------------
// The tray host on its own.

namespace tavlin_test {
namespace {

// Carries the host and the item through an asynchronous properties read. on_call releases
// ownership of it and on_read takes it back.
struct ReadRequest {
  StandInTrayHost* host;
  std::string item;
};

// `properties` is the "(a{sv})" GetAll reply, and child 0 is its dictionary. Keys that are missing
// leave the matching fields at their defaults.
TrayItemLook look_from(GVariant* properties) {
  TrayItemLook look;
  GVariant* all = g_variant_get_child_value(properties, 0);
  const gchar* text = nullptr;
  if (g_variant_lookup(all, "IconName", "&s", &text)) look.icon_name = text;
  if (g_variant_lookup(all, "IconThemePath", "&s", &text)) look.icon_theme_path = text;
  if (GVariant* pixmaps = g_variant_lookup_value(all, "IconPixmap", G_VARIANT_TYPE("a(iiay)"))) {
    for (gsize i = 0; i < g_variant_n_children(pixmaps); ++i) {
      gint width = 0;
      gint height = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      // Keeps the largest pixmap whose byte count fits its size at 4 bytes per pixel. For example,
      // with 16x16 (1024 bytes) and 22x22 (1936 bytes), the 22x22 one wins in either order, while
      // a 22x22 entry with fewer bytes is skipped.
      if (width * height > look.pixmap_width * look.pixmap_height &&
          size == static_cast<gsize>(width) * height * 4) {
        look.pixmap_width = width;
        look.pixmap_height = height;
        look.pixmap_argb.assign(data, data + size);
      }
      g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);
  }
  g_variant_unref(all);
  return look;
}

template <class T>
struct Unref {
  // Deleter for GObject-derived types. It is null-safe, so an empty Owned can be reset or
  // destroyed freely.
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

// Scales 0–255 channels to GDK's 0–1 range, fully opaque.
GdkRGBA rgba_of(Rgb colour) { return GdkRGBA{colour.r / 255.0, colour.g / 255.0, colour.b / 255.0, 1.0}; }

Owned<GdkPixbuf> icon_by_name(const TrayItemLook& look, Rgb foreground, int size) {
  if (look.icon_name.empty()) return nullptr;
  // A fresh theme for each call, so the item's search path does not leak into later lookups.
  Owned<GtkIconTheme> theme(gtk_icon_theme_new());
  if (!look.icon_theme_path.empty()) gtk_icon_theme_append_search_path(theme.get(), look.icon_theme_path.c_str());
  Owned<GtkIconInfo> info(
      gtk_icon_theme_lookup_icon(theme.get(), look.icon_name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SIZE));
  if (!info) return nullptr;
  GError* error = nullptr;
  GdkRGBA text = rgba_of(foreground);
  // A symbolic icon takes the panel's text colour, as GTK hosts draw it.
  Owned<GdkPixbuf> icon(
      gtk_icon_info_is_symbolic(info.get())
          ? gtk_icon_info_load_symbolic(info.get(), &text, nullptr, nullptr, nullptr, nullptr, &error)
          : gtk_icon_info_load_icon(info.get(), &error));
  // A load error is printed but not fatal. The caller then sees an empty or unusable icon and
  // draw_on_panel returns nothing.
  if (error != nullptr) {
    std::fprintf(stderr, "stand-in tray host: cannot load %s: %s\n", look.icon_name.c_str(), error->message);
    g_error_free(error);
  }
  return icon;
}

// The icon file as a Qt host finds it, drawn as it is or with KDE's colour-scheme stylesheet.
Owned<GdkPixbuf> icon_from_file(const TrayItemLook& look, std::optional<std::pair<Rgb, Rgb>> scheme, int size) {
  if (look.icon_name.empty()) return nullptr;
  Owned<GtkIconTheme> theme(gtk_icon_theme_new());
  if (!look.icon_theme_path.empty()) gtk_icon_theme_append_search_path(theme.get(), look.icon_theme_path.c_str());
  // FORCE_SVG picks the scalable file, which is read as text below.
  Owned<GtkIconInfo> info(gtk_icon_theme_lookup_icon(theme.get(), look.icon_name.c_str(), size, GTK_ICON_LOOKUP_FORCE_SVG));
  if (!info || gtk_icon_info_get_filename(info.get()) == nullptr) return nullptr;
  std::ifstream in(gtk_icon_info_get_filename(info.get()), std::ios::binary);
  std::string svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (scheme) {
    // Formats a colour as seven characters plus NUL, for example (255,128,0) as "#ff8000", which
    // is why the buffer holds 8 chars.
    auto hex = [](Rgb c) {
      char text[8];
      std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
      return std::string(text);
    };
    // $1 and $2 keep the opening and closing style tags and replace only what lies between them.
    // An SVG without this style element passes through unchanged.
    static const std::regex style(R"((<style id="current-color-scheme"[^>]*>)[^<]*(</style>))");
    svg = std::regex_replace(svg, style,
                             "$1.ColorScheme-Text{color:" + hex(scheme->first) + ";}.ColorScheme-Background{color:" +
                                 hex(scheme->second) + ";}$2");
  }
  // The stream reads svg's buffer in place with no destroy function. This works because svg is
  // declared first and so is destroyed after the stream.
  Owned<GInputStream> stream(g_memory_input_stream_new_from_data(svg.data(), static_cast<gssize>(svg.size()), nullptr));
  // Rasterised at size × size, keeping the aspect ratio.
  return Owned<GdkPixbuf>(gdk_pixbuf_new_from_stream_at_scale(stream.get(), size, size, TRUE, nullptr, nullptr));
}

Owned<GdkPixbuf> icon_from_pixmap(const TrayItemLook& look, int size) {
  // A width of zero means look_from found no pixmap with a fitting byte count.
  if (look.pixmap_width == 0) return nullptr;
  Owned<GdkPixbuf> full(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, look.pixmap_width, look.pixmap_height));
  int stride = gdk_pixbuf_get_rowstride(full.get());
  guchar* pixels = gdk_pixbuf_get_pixels(full.get());
  for (int y = 0; y < look.pixmap_height; ++y) {
    for (int x = 0; x < look.pixmap_width; ++x) {
      const std::uint8_t* argb = &look.pixmap_argb[(static_cast<std::size_t>(y) * look.pixmap_width + x) * 4];
      guchar* rgba = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
      // Each tray pixel is read as alpha then red, green and blue, and reordered into GdkPixbuf's
      // red, green, blue, alpha. For example, the bytes FF 10 20 30 become 10 20 30 FF.
      rgba[0] = argb[1];
      rgba[1] = argb[2];
      rgba[2] = argb[3];
      rgba[3] = argb[0];
    }
  }
  // HYPER interpolation for the final scaling to the icon size.
  return Owned<GdkPixbuf>(gdk_pixbuf_scale_simple(full.get(), size, size, GDK_INTERP_HYPER));
}

}  // namespace

struct StandInTrayHost::Loop {
  // Runs the queued std::function once. G_SOURCE_REMOVE then drops the idle source.
  static gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  }
};

// Only connects to the bus. The watcher object and name appear only with start(), so a test can
// decide when a tray exists.
StandInTrayHost::StandInTrayHost() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  std::promise<void> connected;
  std::future<void> connected_future = connected.get_future();
  thread_ = std::thread([this, &connected] {
    g_main_context_push_thread_default(context_);
    connection_ = connect_own_session_bus();
    connected.set_value();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  connected_future.get();
}

StandInTrayHost::~StandInTrayHost() {
  // Goes through run(), so the destructor knows the quit has been processed before it joins.
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Runs `task` on the host's loop and waits for it.
void StandInTrayHost::run(std::function<void()> task) {
  std::promise<void> done;
  // `step` lives on this stack frame, and the source only keeps a pointer to it. Waiting on `done`
  // is what keeps it alive until it has run. Because of that wait, run() must not be called from
  // the host's own loop thread, or it would never return.
  std::function<void()> step = [&] {
    task();
    done.set_value();
  };
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, Loop::run_task, &step, nullptr);
  g_source_attach(source, context_);
  g_source_unref(source);
  done.get_future().get();
}

// `refusals` is the number of RegisterStatusNotifierItem calls to reject before accepting any. For
// example, start(2) makes the first two fail with UnknownObject and refused() reach 2, then the
// third is recorded. The count is set before the object is exported, so no call sees an old value.
void StandInTrayHost::start(int refusals) {
  {
    std::lock_guard lock(mutex_);
    refusals_left_ = refusals;
  }
  run([this] {
    GError* error = nullptr;
    // The watcher is the first interface of the stand-ins' node.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
    if (node == nullptr) die("bad introspection data", error);
    static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    // Only the watcher interface is exported here. The Notifications interface and name belong to
    // StandIns alone.
    registration_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (registration_ == 0) die("cannot export the watcher", error);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (reply == nullptr) die("cannot own the watcher name", error);
    g_variant_unref(reply);
  });
}

void StandInTrayHost::stop() {
  run([this] {
    // After stop, items_, looks_ and the refusal counters are kept, and start can export and own
    // the watcher again.
    g_dbus_connection_unregister_object(connection_, registration_);
    registration_ = 0;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (reply == nullptr) die("cannot release the watcher name", error);
    g_variant_unref(reply);
  });
}

std::vector<std::string> StandInTrayHost::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Counts refusals across every start() since construction. start() resets only the remaining
// refusals, not this count.
int StandInTrayHost::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

// Returns nothing until on_read has stored a look for the item, which happens some time after its
// registration is accepted.
std::optional<TrayItemLook> StandInTrayHost::look(const std::string& item) const {
  std::lock_guard lock(mutex_);
  auto found = looks_.find(item);
  if (found == looks_.end()) return std::nullopt;
  return found->second;
}

void StandInTrayHost::on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                              const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                              gpointer data) {
  auto* self = static_cast<StandInTrayHost*>(data);
  // Every other watcher method, such as RegisterStatusNotifierHost, gets an empty success reply.
  if (std::string_view(method) != "RegisterStatusNotifierItem") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  std::string item = service[0] == '/' ? std::string(sender) : std::string(service);
  {
    std::lock_guard lock(self->mutex_);
    // The refusal returns before the item is recorded or announced, so a refused item is counted
    // only in refused_.
    if (self->refusals_left_ > 0) {
      --self->refusals_left_;
      ++self->refused_;
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                                 "No such object path '/StatusNotifierWatcher'");
      return;
    }
    self->items_.push_back(item);
  }
  g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
  // The caller is answered before its properties are requested, so the item is not asked for
  // properties while its own registration call is still pending.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // A host reads the item's properties as soon as it learns of it.
  auto request = std::make_unique<ReadRequest>(ReadRequest{self, item});
  // The properties are read from the fixed object path /StatusNotifierItem under the recorded bus
  // name.
  g_dbus_connection_call(connection, item.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                         "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"),
                         G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read,
                         request.release());
}

void StandInTrayHost::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ReadRequest that on_call released, so it is freed on every return path.
  std::unique_ptr<ReadRequest> request(static_cast<ReadRequest*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    // A failed read stores nothing, so look() keeps returning nothing for that item.
    std::fprintf(stderr, "stand-in tray host: cannot read %s: %s\n", request->item.c_str(), error->message);
    g_error_free(error);
    return;
  }
  TrayItemLook look = look_from(reply);
  g_variant_unref(reply);
  std::lock_guard lock(request->host->mutex_);
  // A later read for the same item replaces the earlier look.
  request->host->looks_[request->item] = std::move(look);
}

GVariant* StandInTrayHost::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* property, GError**, gpointer data) {
  return watcher_property(property, static_cast<StandInTrayHost*>(data)->items());
}

std::optional<Picture> draw_on_panel(const TrayItemLook& look, DrawnBy how, Rgb background, Rgb foreground,
                                     int icon_size) {
  Owned<GdkPixbuf> icon;
  switch (how) {
    case DrawnBy::Name:
      icon = icon_by_name(look, foreground, icon_size);
      break;
    case DrawnBy::ColorScheme:
      icon = icon_from_file(look, std::pair{foreground, background}, icon_size);
      break;
    case DrawnBy::File:
      icon = icon_from_file(look, std::nullopt, icon_size);
      break;
    case DrawnBy::Pixmap:
      icon = icon_from_pixmap(look, icon_size);
      break;
  }
  if (!icon) return std::nullopt;
  constexpr int kPanelHeight = 32;
  // Centres the icon in a 32-pixel-high panel. For example, an icon size of 22 gives a margin of 5
  // and a 32×32 panel, and 24 gives 4.
  const int margin = (kPanelHeight - icon_size) / 2;
  Owned<GdkPixbuf> panel(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, icon_size + 2 * margin, kPanelHeight));
  // gdk_pixbuf_fill takes the colour packed as 0xRRGGBBAA.
  gdk_pixbuf_fill(panel.get(), (guint32{background.r} << 24) | (guint32{background.g} << 16) |
                                   (guint32{background.b} << 8) | 0xFF);
  int width = gdk_pixbuf_get_width(icon.get());
  int height = gdk_pixbuf_get_height(icon.get());
  // Blends the icon over the opaque background using the icon's own alpha, at full overall opacity
  // and without scaling.
  gdk_pixbuf_composite(icon.get(), panel.get(), margin, margin, width, height, margin, margin, 1, 1,
                       GDK_INTERP_NEAREST, 255);
  Picture picture{gdk_pixbuf_get_width(panel.get()), kPanelHeight, {}};
  int stride = gdk_pixbuf_get_rowstride(panel.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(panel.get());
  for (int y = 0; y < picture.height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    // The panel has no alpha channel, so each row is width × 3 bytes. Copying row by row drops the
    // rowstride padding, which makes `rgb` tightly packed.
    picture.rgb.insert(picture.rgb.end(), row, row + static_cast<std::ptrdiff_t>(picture.width) * 3);
  }
  return picture;
}

// Places the pictures left to right, each enlarged `scale` times by pixel repetition. Any area
// below a shorter picture stays black. Returns whether the PNG was written.
bool save_png(const std::vector<Picture>& pictures, int scale, const std::string& path) {
  int width = 0;
  int height = 0;
  for (const Picture& picture : pictures) {
    width += picture.width;
    height = std::max(height, picture.height);
  }
  Owned<GdkPixbuf> out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width * scale, height * scale));
  gdk_pixbuf_fill(out.get(), 0);
  int stride = gdk_pixbuf_get_rowstride(out.get());
  guchar* pixels = gdk_pixbuf_get_pixels(out.get());
  int left = 0;
  for (const Picture& picture : pictures) {
    for (int y = 0; y < picture.height * scale; ++y) {
      for (int x = 0; x < picture.width * scale; ++x) {
        // Nearest-neighbour enlargement. With a scale of 4, the output pixel (9, 6) takes source
        // pixel (2, 1).
        std::size_t at = (static_cast<std::size_t>(y / scale) * picture.width + x / scale) * 3;
        const std::uint8_t* from = &picture.rgb[at];
        std::copy(from, from + 3, pixels + static_cast<std::ptrdiff_t>(y) * stride + (left + x) * 3);
      }
    }
    // The next picture starts right after this one's scaled width.
    left += picture.width * scale;
  }
  return gdk_pixbuf_save(out.get(), path.c_str(), "png", nullptr, nullptr) != FALSE;
}

}  // namespace tavlin_test
