// The StatusNotifierItem: its D-Bus object, its libdbusmenu menu, its registration with the
// watcher and the host's clicks, read against the pointer.
#include "tray_status_notifier.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <unistd.h>

#include <vector>

#include "tavlin_shell/log.hpp"
#include "tray_image.hpp"
#include "window_handle.hpp"

namespace tavlin_shell::gtk {
namespace {

constexpr std::string_view kTarget = "tavlin_shell::gtk::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The application name XApp's watcher (Cinnamon's) holds beside the watcher name.
constexpr const char* kXappWatcherName = "org.x.StatusNotifierWatcher";
// A host reports where it was clicked, not the icon's bounds: the icon is taken to be a square
// of this many pixels centred there.
constexpr int kIconExtent = 24;
// A watcher may own its name a moment before it serves its object: a refused registration is
// tried again this many times, the pause doubling from the first.
constexpr int kRegisterAttempts = 5;
constexpr guint kFirstRetryMs = 100;
// libdbusmenu exports the menu a moment after it is made: it is asked this often, this many times.
constexpr guint kMenuCheckMs = 10;
constexpr int kMenuChecks = 200;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

int scale() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen != nullptr ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
}

// The pointer in device pixels, and whether it is on a bar. A Wayland client knows the pointer
// only over its own windows.
std::optional<ui::PointerReading> pointer_reading() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  ui::PhysicalPosition at{x * scale(), y * scale()};
  return ui::PointerReading{at, ui::on_a_bar(at, monitors_of(display))};
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(const ui::TrayIconSpec& spec, std::function<void(bool)> on_watcher)
    : spec_(spec), on_watcher_(std::move(on_watcher)) {
  // A template image's directory doubles as an icon theme holding "<its name>-symbolic", which
  // hosts paint in the panel's text colour.
  if (spec_.icon_as_template) {
    std::filesystem::path file = std::filesystem::absolute(spec_.icon.file);
    icon_name_ = file.stem().string() + "-symbolic";
    theme_path_ = file.parent_path().string();
  }
}

StatusNotifierItem::~StatusNotifierItem() {
  // libdbusmenu's server may keep the menu past the item.
  for (const auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
  if (root_) g_signal_handlers_disconnect_by_data(root_.get(), this);
  g_cancellable_cancel(registering_.get());
  if (retry_ != 0) g_source_remove(retry_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (xapp_watch_ != 0) g_bus_unwatch_name(xapp_watch_);
  if (connection_ && registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
  if (owner_ != 0) g_bus_unown_name(owner_);
}

tavlin_base::Result<void> StatusNotifierItem::set_checked(std::string_view item_id, bool checked) {
  DbusmenuMenuitem* item = find(item_id);
  if (item == nullptr) return tavlin_base::fail("no menu item with id " + std::string(item_id));
  dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                     checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                             : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  return {};
}

tavlin_base::Result<void> StatusNotifierItem::set_enabled(std::string_view item_id, bool enabled) {
  DbusmenuMenuitem* item = find(item_id);
  if (item == nullptr) return tavlin_base::fail("no menu item with id " + std::string(item_id));
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled ? TRUE : FALSE);
  return {};
}

tavlin_base::Result<void> StatusNotifierItem::start(GdkPixbuf* picture) {
  pixmap_ = icon_pixmap(picture);
  root_ = adopt_ref(dbusmenu_menuitem_new());
  add_entries(root_.get(), spec_.menu.entries);
  g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_menu_about_to_show), this);
  g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT "::opened", G_CALLBACK(on_menu_opened), this);

  GUniqueOutPtr<GError> error;
  GRefPtr<GDBusConnection> connection = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  if (!connection) {
    log::warn(kTarget, std::string("no session bus, the tray icon is not shown there: ") + error->message);
    return {};
  }
  connection_ = std::move(connection);
  // The server exports the menu once its own request for the bus is answered, on a later turn
  // of the loop; the item registers only when the menu answers (check_menu).
  server_ = adopt_ref(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(server_.get(), root_.get());
  static const GRefPtr<GDBusNodeInfo> node = adopt_ref(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
  static const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
  registration_ = g_dbus_connection_register_object(connection_.get(), kItemPath, node->interfaces[0], &vtable, this,
                                                    nullptr, error.out());
  if (registration_ == 0) {
    return tavlin_base::fail(std::string("cannot export the tray icon: ") + error->message);
  }
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  owner_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                        on_name_acquired, nullptr, this, nullptr);
  return {};
}

void StatusNotifierItem::add_entries(DbusmenuMenuitem* parent, const std::vector<ui::MenuEntry>& entries) {
  for (const ui::MenuEntry& entry : entries) {
    GRefPtr<DbusmenuMenuitem> owned = adopt_ref(dbusmenu_menuitem_new());
    DbusmenuMenuitem* item = owned.get();
    switch (entry.kind) {
      case ui::MenuEntry::Kind::Separator:
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        break;
      case ui::MenuEntry::Kind::Submenu:
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
        add_entries(item, entry.children);
        break;
      case ui::MenuEntry::Kind::Check:
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           entry.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                         : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
        [[fallthrough]];
      case ui::MenuEntry::Kind::Item:
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        items_[entry.id] = item;
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), this);
        break;
    }
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled ? TRUE : FALSE);
    dbusmenu_menuitem_child_append(parent, item);  // the parent holds it from here
  }
}

DbusmenuMenuitem* StatusNotifierItem::find(std::string_view item_id) const {
  auto found = items_.find(item_id);
  return found == items_.end() ? nullptr : found->second;
}

void StatusNotifierItem::on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  for (const auto& [id, entry] : self->items_) {
    if (entry == item && self->spec_.on_menu_event) {
      self->spec_.on_menu_event(ui::MenuEvent{id});
      return;
    }
  }
}

void StatusNotifierItem::click(ui::MouseButton button, int x, int y) {
  // Hosts differ in the unit of the point under window scaling, and some send a point that is no
  // place on the screen: the pointer tells.
  ui::PhysicalPosition at = ui::host_point_in_pixels({x, y}, pointer_reading(), scale());
  ui::TrayIconEvent event;
  event.kind = ui::TrayIconEvent::Kind::Click;
  event.button = button;
  event.button_state = ui::ButtonState::Up;
  event.pointer = at;
  event.rect = remember_icon_at(at.x, at.y);
  if (spec_.on_icon_event) spec_.on_icon_event(event);
}

ui::Rect StatusNotifierItem::remember_icon_at(int x, int y) {
  int extent = kIconExtent * scale();
  rect_ = ui::Rect{ui::PhysicalPosition{x - extent / 2, y - extent / 2},
                   ui::PhysicalSize{static_cast<std::uint32_t>(extent), static_cast<std::uint32_t>(extent)}};
  return *rect_;
}

// A host opens the menu at the pointer, which is on the icon then: a panel shown from the menu
// before any click goes under the icon too.
void StatusNotifierItem::remember_pointer() {
  if (std::optional<ui::PointerReading> pointer = pointer_reading()) remember_icon_at(pointer->at.x, pointer->at.y);
}

gboolean StatusNotifierItem::on_menu_about_to_show(DbusmenuMenuitem*, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->remember_pointer();
  return FALSE;
}

gboolean StatusNotifierItem::on_menu_opened(DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->remember_pointer();
  return FALSE;
}

void StatusNotifierItem::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::string name = method;
  // Answer first: the handler may run a while (showing the panel) or end the process.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" || name == "SecondaryActivate") {
    gint x = 0;
    gint y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    self->click(name == "Activate" ? ui::MouseButton::Left : ui::MouseButton::Middle, x, y);
  }
  // Hosts show the exported menu themselves, at the icon: its point is the icon's place. Scroll
  // means nothing here.
  if (name == "ContextMenu") {
    gint x = 0;
    gint y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    ui::PhysicalPosition at = ui::host_point_in_pixels({x, y}, pointer_reading(), scale());
    self->remember_icon_at(at.x, at.y);
  }
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                              const gchar* property, GError** error, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::string_view name = property;
  // XApp's watcher turns a name from our theme into the file's path, and Cinnamon's applet takes
  // any name that says "symbolic" for a themed one and draws nothing. Without a name the watcher
  // shows the pixmap, which reads on Cinnamon's panels; other hosts keep the recolourable name.
  bool named = self->xapp_.empty() || sender == nullptr || self->xapp_ != sender;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(self->spec_.id.c_str());
  if (name == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(named ? self->icon_name_.c_str() : "");
  if (name == "IconThemePath") return g_variant_new_string(named ? self->theme_path_.c_str() : "");
  if (name == "AttentionIconName") return g_variant_new_string("");
  if (name == "IconPixmap") return g_variant_ref(self->pixmap_.get());
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         self->spec_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(self->spec_.menu_on_left_click ? TRUE : FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// A host looks the item up by its name, so the registration waits for it. A host may start
// after us, restart or be replaced: the item registers with every owner the watcher name gets.
// XApp's name is watched first, so that it is known before the watcher reads the item.
void StatusNotifierItem::on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  if (self->watch_ != 0) return;
  self->xapp_watch_ = g_bus_watch_name_on_connection(connection, kXappWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     on_xapp_appeared, on_xapp_vanished, self, nullptr);
  self->watch_ = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                on_watcher_appeared, on_watcher_vanished, self, nullptr);
}

void StatusNotifierItem::on_xapp_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->xapp_ = owner;
}

void StatusNotifierItem::on_xapp_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusNotifierItem*>(data)->xapp_.clear();
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->forget_watcher();
  self->watcher_ = owner;
  self->attempts_ = 0;
  self->register_item();
  self->on_watcher_(true);
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->forget_watcher();
  self->on_watcher_(false);
}

// Calls the owner itself: a retry must not reach a watcher that took the name over meanwhile.
// A host reads the menu the moment the item registers, so until the menu has answered once it
// is asked first.
void StatusNotifierItem::register_item() {
  registering_ = adopt_ref(g_cancellable_new());
  if (!menu_exported_) {
    check_menu();
    return;
  }
  ++attempts_;
  g_dbus_connection_call(connection_.get(), watcher_.c_str(), kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", bus_name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, registering_.get(), on_registered, this);
}

// Over the bus, as a host would ask it.
void StatusNotifierItem::check_menu() {
  g_dbus_connection_call(connection_.get(), g_dbus_connection_get_unique_name(connection_.get()), kMenuPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, registering_.get(), on_menu_checked, this);
}

void StatusNotifierItem::on_menu_checked(GObject* source, GAsyncResult* result, gpointer data) {
  GUniqueOutPtr<GError> error;
  GRefPtr<GVariant> reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  // Cancelled: the watcher is gone or the item is being destroyed; `data` may be dangling.
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<StatusNotifierItem*>(data);
  // A menu that never answers does not keep the icon away for good.
  if (!reply && ++self->menu_checks_ < kMenuChecks) {
    self->retry_ = g_timeout_add(kMenuCheckMs, on_retry, self);
    return;
  }
  if (!reply) log::warn(kTarget, std::string("the tray menu does not answer: ") + error->message);
  self->menu_exported_ = true;
  self->register_item();
}

void StatusNotifierItem::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GUniqueOutPtr<GError> error;
  GRefPtr<GVariant> reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (reply) return;
  // Cancelled: the watcher is gone or the item is being destroyed; `data` may be dangling.
  if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<StatusNotifierItem*>(data);
  if (self->attempts_ >= kRegisterAttempts) {
    log::warn(kTarget, "the tray host refused the tray icon " + std::to_string(self->attempts_) +
                           " times, the tray icon is not shown: " + error->message);
    return;
  }
  guint pause = kFirstRetryMs << (self->attempts_ - 1);
  log::debug(kTarget, std::string("the tray host refused the tray icon, trying again: ") + error->message);
  self->retry_ = g_timeout_add(pause, on_retry, self);
}

gboolean StatusNotifierItem::on_retry(gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->retry_ = 0;
  self->register_item();
  return G_SOURCE_REMOVE;
}

void StatusNotifierItem::forget_watcher() {
  g_cancellable_cancel(registering_.get());
  if (retry_ != 0) g_source_remove(retry_);
  retry_ = 0;
  watcher_.clear();
}

}  // namespace tavlin_shell::gtk
