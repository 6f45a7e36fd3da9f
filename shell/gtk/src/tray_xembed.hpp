#pragma once
// The tray icon in an XEmbed system tray, for bars that host no StatusNotifierItem (i3bar,
// polybar, trayer): GTK 3's own tray icon, showing the icon's picture as it is, with the same
// click and a GtkMenu of the same entries on the other button. X11 only. Main thread.
#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shared.hpp"
#include "tavlin_shell/ui/tray.hpp"

namespace tavlin_shell::gtk {

// Whether an XEmbed system tray serves the default display's screen.
bool xembed_tray_present();

class XEmbedIcon {
 public:
  // `spec` outlives the icon. Made hidden.
  XEmbedIcon(const ui::TrayIconSpec& spec, GdkPixbuf* picture);
  ~XEmbedIcon();
  XEmbedIcon(const XEmbedIcon&) = delete;
  XEmbedIcon& operator=(const XEmbedIcon&) = delete;

  void set_shown(bool shown);
  tavlin_base::Result<void> set_checked(std::string_view item_id, bool checked);
  tavlin_base::Result<void> set_enabled(std::string_view item_id, bool enabled);
  // Where the tray shows the icon; nothing while it is not in a tray.
  std::optional<ui::Rect> rect() const;

 private:
  void add_entries(GtkWidget* menu, const std::vector<ui::MenuEntry>& entries);
  static void on_activate(GtkStatusIcon*, gpointer data);
  static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data);
  static void on_item_activated(GtkMenuItem* item, gpointer data);

  const ui::TrayIconSpec& spec_;
  GRefPtr<GtkStatusIcon> icon_;
  GRefPtr<GtkWidget> menu_;
  std::map<std::string, GtkWidget*, std::less<>> items_;  // owned by menu_
  bool marking_ = false;  // a mark is being set, not chosen
};

}  // namespace tavlin_shell::gtk
