#pragma once
// The tray icon as a StatusNotifierItem on the session bus, its menu exported with libdbusmenu,
// registered with every owner the host's org.kde.StatusNotifierWatcher gets. A template image is
// offered as the symbolic icon "<image's name>-symbolic" of the icon theme in the image's
// directory (IconName, IconThemePath), and as a pixmap that reads on light and dark panels.
// Main thread.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared.hpp"
#include "tavlin_shell/ui/tray.hpp"

namespace tavlin_shell::gtk {

class StatusNotifierItem {
 public:
  // `spec` outlives the item. `on_watcher` hears whether a watcher owns its name: false at once
  // when none does, then at every change.
  StatusNotifierItem(const ui::TrayIconSpec& spec, std::function<void(bool)> on_watcher);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Exports the item and its menu and asks for the item's bus name. Without a session bus the
  // item stays unexported and `on_watcher` is never called.
  tavlin_base::Result<void> start(GdkPixbuf* picture);
  bool exported() const { return static_cast<bool>(connection_); }

  tavlin_base::Result<void> set_checked(std::string_view item_id, bool checked);
  tavlin_base::Result<void> set_enabled(std::string_view item_id, bool enabled);
  // Where the host last said the icon was.
  std::optional<ui::Rect> rect() const { return rect_; }

 private:
  void add_entries(DbusmenuMenuitem* parent, const std::vector<ui::MenuEntry>& entries);
  DbusmenuMenuitem* find(std::string_view item_id) const;
  void click(ui::MouseButton button, int x, int y);
  ui::Rect remember_icon_at(int x, int y);
  void remember_pointer();
  void register_item();
  void check_menu();
  void forget_watcher();

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data);
  static gboolean on_menu_about_to_show(DbusmenuMenuitem*, gpointer data);
  static gboolean on_menu_opened(DbusmenuMenuitem*, gchar*, GVariant*, guint, gpointer data);
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data);
  static void on_name_acquired(GDBusConnection* connection, const gchar*, gpointer data);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data);
  static void on_xapp_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data);
  static void on_xapp_vanished(GDBusConnection*, const gchar*, gpointer data);
  static void on_menu_checked(GObject* source, GAsyncResult* result, gpointer data);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer data);
  static gboolean on_retry(gpointer data);

  const ui::TrayIconSpec& spec_;
  std::function<void(bool)> on_watcher_;
  std::string icon_name_;  // empty unless the image is a template
  std::string theme_path_;
  GRefPtr<GVariant> pixmap_;
  GRefPtr<DbusmenuMenuitem> root_;
  GRefPtr<DbusmenuServer> server_;
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items_;  // owned by root_'s tree
  GRefPtr<GDBusConnection> connection_;
  guint registration_ = 0;
  guint owner_ = 0;
  guint watch_ = 0;
  guint xapp_watch_ = 0;
  std::string bus_name_;
  std::string watcher_;  // the watcher name's current owner
  std::string xapp_;     // the owner of XApp's watcher name, when it runs
  GRefPtr<GCancellable> registering_;
  int attempts_ = 0;            // registrations sent to the current owner
  bool menu_exported_ = false;  // the menu has answered over the bus
  int menu_checks_ = 0;
  guint retry_ = 0;
  std::optional<ui::Rect> rect_;
};

}  // namespace tavlin_shell::gtk
