#include "tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>

#include "tavlin_shell/log.hpp"

namespace tavlin_shell::gtk {
namespace {

constexpr std::string_view kTarget = "tavlin_shell::gtk::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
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

// A template image is a shape in its alpha alone. Hosts that cannot recolour it get it light with
// a dark halo, which reads on light and dark panels alike.
constexpr guchar kGlyphShade = 0xF8;
constexpr guchar kHaloShade = 0x1A;

// Straight-alpha RGBA rows, tightly packed.
std::vector<guchar> haloed(const std::vector<guchar>& rgba, int width, int height) {
  const double radius = std::max(1.0, width / 16.0);
  const int reach = static_cast<int>(std::ceil(radius + 0.5));
  auto alpha = [&](int x, int y) { return rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] / 255.0; };
  std::vector<guchar> out(rgba.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double halo = 0;
      for (int dy = -reach; dy <= reach; ++dy) {
        for (int dx = -reach; dx <= reach; ++dx) {
          int nx = x + dx;
          int ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          double ramp = std::clamp(radius + 0.5 - std::hypot(dx, dy), 0.0, 1.0);
          halo = std::max(halo, alpha(nx, ny) * ramp);
        }
      }
      double glyph = alpha(x, y);
      double covered = glyph + halo * (1 - glyph);
      guchar* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
      double shade = covered > 0 ? (kGlyphShade * glyph + kHaloShade * halo * (1 - glyph)) / covered : 0;
      p[0] = p[1] = p[2] = static_cast<guchar>(std::lround(shade));
      p[3] = static_cast<guchar>(std::lround(covered * 255));
    }
  }
  return out;
}

// The icon as the item's IconPixmap wants it: ARGB32 in network byte order.
Result<GRefPtr<GVariant>> icon_pixmap(const std::filesystem::path& file, bool as_template) {
  GError* raw_error = nullptr;
  GRefPtr<GdkPixbuf> pixbuf = adopt_ref(gdk_pixbuf_new_from_file(file.c_str(), &raw_error));
  if (!pixbuf) {
    GUniquePtr<GError> error(raw_error);
    return fail("cannot load the image " + file.string() + ": " + error->message);
  }
  GRefPtr<GdkPixbuf> with_alpha = adopt_ref(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
  int width = gdk_pixbuf_get_width(with_alpha.get());
  int height = gdk_pixbuf_get_height(with_alpha.get());
  int stride = gdk_pixbuf_get_rowstride(with_alpha.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha.get());
  std::vector<guchar> rgba;
  rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    rgba.insert(rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
  }
  if (as_template) rgba = haloed(rgba, width, height);
  std::vector<guchar> argb;
  argb.reserve(rgba.size());
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb.insert(argb.end(), {rgba[i + 3], rgba[i], rgba[i + 1], rgba[i + 2]});
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  return GRefPtr<GVariant>(g_variant_builder_end(&list));
}

class StatusNotifierIcon : public ui::TrayIcon, public std::enable_shared_from_this<StatusNotifierIcon> {
 public:
  explicit StatusNotifierIcon(ui::TrayIconSpec spec) : spec_(std::move(spec)) {
    // A template image's directory doubles as an icon theme holding "<its name>-symbolic", which
    // hosts paint in the panel's text colour.
    if (spec_.icon_as_template) {
      std::filesystem::path file = std::filesystem::absolute(spec_.icon.file);
      icon_name_ = file.stem().string() + "-symbolic";
      theme_path_ = file.parent_path().string();
    }
  }
  ~StatusNotifierIcon() override {
    // libdbusmenu's server may keep the menu past the icon.
    for (const auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
    if (root_) g_signal_handlers_disconnect_by_data(root_.get(), this);
    g_cancellable_cancel(registering_.get());
    if (retry_ != 0) g_source_remove(retry_);
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (connection_ && registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
    if (owner_ != 0) g_bus_unown_name(owner_);
  }

  const std::string& id() const override { return spec_.id; }

  Result<void> set_checked(std::string_view item_id, bool checked) override {
    DbusmenuMenuitem* item = find(item_id);
    if (item == nullptr) return fail("no menu item with id " + std::string(item_id));
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                               : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    return {};
  }
  Result<void> set_enabled(std::string_view item_id, bool enabled) override {
    DbusmenuMenuitem* item = find(item_id);
    if (item == nullptr) return fail("no menu item with id " + std::string(item_id));
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled ? TRUE : FALSE);
    return {};
  }
  Result<std::optional<ui::Rect>> rect() const override { return rect_; }

  Result<void> start() {
    Result<GRefPtr<GVariant>> pixmap = icon_pixmap(spec_.icon.file, spec_.icon_as_template);
    if (!pixmap) return fail(pixmap.error());
    pixmap_ = std::move(*pixmap);

    root_ = adopt_ref(dbusmenu_menuitem_new());
    add_entries(root_.get(), spec_.menu.entries);
    g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW, G_CALLBACK(on_menu_about_to_show), this);
    g_signal_connect(root_.get(), DBUSMENU_MENUITEM_SIGNAL_EVENT "::opened", G_CALLBACK(on_menu_opened), this);

    GError* raw_error = nullptr;
    connection_ = adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
    if (!connection_) {
      GUniquePtr<GError> error(raw_error);
      log::warn(kTarget, std::string("no session bus, the tray icon is not shown: ") + error->message);
      return {};
    }
    // The server exports the menu once its own request for the bus is answered, on a later turn
    // of the loop; the item registers only when the menu answers (check_menu).
    server_ = adopt_ref(dbusmenu_server_new(kMenuPath));
    dbusmenu_server_set_root(server_.get(), root_.get());
    static const GRefPtr<GDBusNodeInfo> node = adopt_ref(g_dbus_node_info_new_for_xml(kItemXml, nullptr));
    static const GDBusInterfaceVTable vtable{on_call, on_get_property, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_.get(), kItemPath, node->interfaces[0], &vtable,
                                                      this, nullptr, &raw_error);
    if (registration_ == 0) {
      GUniquePtr<GError> error(raw_error);
      return fail(std::string("cannot export the tray icon: ") + error->message);
    }
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    owner_ = g_bus_own_name_on_connection(connection_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          on_name_acquired, nullptr, this, nullptr);
    return {};
  }

 private:
  void add_entries(DbusmenuMenuitem* parent, const std::vector<ui::MenuEntry>& entries) {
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
  DbusmenuMenuitem* find(std::string_view item_id) const {
    auto found = items_.find(item_id);
    return found == items_.end() ? nullptr : found->second;
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    for (const auto& [id, entry] : self->items_) {
      if (entry == item && self->spec_.on_menu_event) {
        self->spec_.on_menu_event(ui::MenuEvent{id});
        return;
      }
    }
  }

  void click(ui::MouseButton button, int x, int y) {
    // Hosts differ in the unit of the point under window scaling; the pointer tells which.
    ui::PhysicalPosition at = ui::host_point_in_pixels({x, y}, pointer_in_pixels(), scale());
    ui::TrayIconEvent event;
    event.kind = ui::TrayIconEvent::Kind::Click;
    event.button = button;
    event.button_state = ui::ButtonState::Up;
    event.pointer = at;
    event.rect = remember_icon_at(at.x, at.y);
    if (spec_.on_icon_event) spec_.on_icon_event(event);
  }
  ui::Rect remember_icon_at(int x, int y) {
    int extent = kIconExtent * scale();
    rect_ = ui::Rect{ui::PhysicalPosition{x - extent / 2, y - extent / 2},
                     ui::PhysicalSize{static_cast<std::uint32_t>(extent), static_cast<std::uint32_t>(extent)}};
    return *rect_;
  }
  static int scale() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen != nullptr ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  }
  static std::optional<ui::PhysicalPosition> pointer_in_pixels() {
    GdkDisplay* display = gdk_display_get_default();
    // A Wayland client knows the pointer only over its own windows.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return ui::PhysicalPosition{x * scale(), y * scale()};
  }
  // A host opens the menu at the pointer, which is on the icon then: a panel shown from the menu
  // before any click goes under the icon too.
  void remember_pointer() {
    if (std::optional<ui::PhysicalPosition> at = pointer_in_pixels()) remember_icon_at(at->x, at->y);
  }
  static gboolean on_menu_about_to_show(DbusmenuMenuitem*, gpointer data) {
    static_cast<StatusNotifierIcon*>(data)->remember_pointer();
    return FALSE;
  }
  static gboolean on_menu_opened(DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer data) {
    static_cast<StatusNotifierIcon*>(data)->remember_pointer();
    return FALSE;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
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
      ui::PhysicalPosition at = ui::host_point_in_pixels({x, y}, pointer_in_pixels(), scale());
      self->remember_icon_at(at.x, at.y);
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                   GError** error, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    std::string_view name = property;
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(self->spec_.id.c_str());
    if (name == "Title") return g_variant_new_string(self->spec_.tooltip.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return g_variant_new_string(self->icon_name_.c_str());
    if (name == "IconThemePath") return g_variant_new_string(self->theme_path_.c_str());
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
  static void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    if (self->watch_ != 0) return;
    self->watch_ = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, on_watcher_vanished, self, nullptr);
  }
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    self->host_missing_logged_ = false;
    self->forget_watcher();
    self->watcher_ = owner;
    self->attempts_ = 0;
    self->register_item();
  }
  // Calls the owner itself: a retry must not reach a watcher that took the name over meanwhile.
  // A host reads the menu the moment the item registers, so until the menu has answered once it
  // is asked first.
  void register_item() {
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
  void check_menu() {
    g_dbus_connection_call(connection_.get(), g_dbus_connection_get_unique_name(connection_.get()), kMenuPath,
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, registering_.get(), on_menu_checked, this);
  }
  static void on_menu_checked(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GRefPtr<GVariant> reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    GUniquePtr<GError> error(raw_error);
    // Cancelled: the watcher is gone or the icon is being destroyed; `data` may be dangling.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<StatusNotifierIcon*>(data);
    // A menu that never answers does not keep the icon away for good.
    if (!reply && ++self->menu_checks_ < kMenuChecks) {
      self->retry_ = g_timeout_add(kMenuCheckMs, on_retry, self);
      return;
    }
    if (!reply) log::warn(kTarget, std::string("the tray menu does not answer: ") + error->message);
    self->menu_exported_ = true;
    self->register_item();
  }
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
    GError* raw_error = nullptr;
    GRefPtr<GVariant> reply = adopt_ref(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    if (reply) return;
    GUniquePtr<GError> error(raw_error);
    // Cancelled: the watcher is gone or the icon is being destroyed; `data` may be dangling.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<StatusNotifierIcon*>(data);
    if (self->attempts_ >= kRegisterAttempts) {
      log::warn(kTarget, "the tray host refused the tray icon " + std::to_string(self->attempts_) +
                             " times, the tray icon is not shown: " + error->message);
      return;
    }
    guint pause = kFirstRetryMs << (self->attempts_ - 1);
    log::debug(kTarget, std::string("the tray host refused the tray icon, trying again: ") + error->message);
    self->retry_ = g_timeout_add(pause, on_retry, self);
  }
  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    self->retry_ = 0;
    self->register_item();
    return G_SOURCE_REMOVE;
  }
  void forget_watcher() {
    g_cancellable_cancel(registering_.get());
    if (retry_ != 0) g_source_remove(retry_);
    retry_ = 0;
    watcher_.clear();
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierIcon*>(data);
    self->forget_watcher();
    if (self->host_missing_logged_) return;
    self->host_missing_logged_ = true;
    // Without a host nothing of the application is visible: say so whatever level is stored.
    const std::string message = "no tray host (org.kde.StatusNotifierWatcher) on the session bus: the tray icon is "
                                "not shown until one starts";
    std::cerr << message << std::endl;
    log::error(kTarget, message);
  }

  ui::TrayIconSpec spec_;
  std::string icon_name_;   // empty unless the image is a template
  std::string theme_path_;
  GRefPtr<GVariant> pixmap_;
  GRefPtr<DbusmenuMenuitem> root_;
  GRefPtr<DbusmenuServer> server_;
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items_;  // owned by root_'s tree
  GRefPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  std::string bus_name_;
  std::string watcher_;  // the watcher name's current owner
  GRefPtr<GCancellable> registering_;
  int attempts_ = 0;     // registrations sent to the current owner
  bool menu_exported_ = false;  // the menu has answered over the bus
  int menu_checks_ = 0;
  guint retry_ = 0;
  bool host_missing_logged_ = false;
  std::optional<ui::Rect> rect_;
};

class StatusNotifierTray : public ui::Tray {
 public:
  Result<ui::Image> load_image(const std::filesystem::path& png_file) override {
    return ui::read_png_header(png_file);
  }
  Result<ui::MenuEntry> item(std::string id, std::string text, bool enabled) override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Item, std::move(id), std::move(text), enabled, false, {}};
  }
  Result<ui::MenuEntry> check_item(std::string id, std::string text, bool enabled, bool checked) override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Check, std::move(id), std::move(text), enabled, checked, {}};
  }
  Result<ui::MenuEntry> separator() override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Separator, {}, {}, true, false, {}};
  }
  Result<ui::MenuEntry> submenu(std::string text, bool enabled, std::vector<ui::MenuEntry> children) override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Submenu, {}, std::move(text), enabled, false, std::move(children)};
  }
  Result<ui::Menu> menu(std::vector<ui::MenuEntry> entries) override { return ui::Menu{std::move(entries)}; }

  Result<std::shared_ptr<ui::TrayIcon>> create_icon(ui::TrayIconSpec spec) override {
    if (icons_.contains(spec.id)) return fail("a tray icon with id " + spec.id + " exists");
    std::string id = spec.id;
    auto icon = std::make_shared<StatusNotifierIcon>(std::move(spec));
    Result<void> started = icon->start();
    if (!started) return fail(started.error());
    icons_[id] = icon;
    return std::shared_ptr<ui::TrayIcon>(icon);
  }
  std::shared_ptr<ui::TrayIcon> icon(std::string_view id) override {
    auto found = icons_.find(id);
    return found == icons_.end() ? nullptr : found->second;
  }

 private:
  std::map<std::string, std::shared_ptr<StatusNotifierIcon>, std::less<>> icons_;
};

}  // namespace

std::unique_ptr<ui::Tray> make_status_notifier_tray() { return std::make_unique<StatusNotifierTray>(); }

}  // namespace tavlin_shell::gtk
