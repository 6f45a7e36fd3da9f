// GTK's XEmbed tray icon and its GtkMenu.
#include "tray_xembed.hpp"

#include <gdk/gdkx.h>

// GtkStatusIcon is deprecated in GTK 3, yet it is the toolkit's one XEmbed tray client.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tavlin_shell::gtk {

// Reports whether an X11 system tray owns this screen's tray selection; on screen 0 the selection
// is "_NET_SYSTEM_TRAY_S0". It returns false without a display or on a non-X11 display such as
// Wayland.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

XEmbedIcon::XEmbedIcon(const ui::TrayIconSpec& spec, GdkPixbuf* picture)
    : spec_(spec), icon_(adopt_ref(gtk_status_icon_new_from_pixbuf(picture))) {
  // The icon stays hidden until set_shown(true).
  gtk_status_icon_set_visible(icon_.get(), FALSE);
  gtk_status_icon_set_title(icon_.get(), spec_.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon_.get(), spec_.tooltip.c_str());
  gtk_status_icon_set_name(icon_.get(), spec_.id.c_str());
  // The menu's popup window holds the menu from the start; this is a reference of our own.
  menu_ = GRefPtr<GtkWidget>(gtk_menu_new());
  add_entries(menu_.get(), spec_.menu.entries);
  // GtkStatusIcon emits "activate" for a primary click and "popup-menu" for a context-menu
  // request.
  g_signal_connect(icon_.get(), "activate", G_CALLBACK(on_activate), this);
  g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup_menu), this);
}

XEmbedIcon::~XEmbedIcon() {
  // Handlers are disconnected first so that no callback reaches this object while the icon and
  // menu are torn down. Destroying the menu also takes its items, and with them the pointers in
  // items_.
  g_signal_handlers_disconnect_by_data(icon_.get(), this);
  for (const auto& [id, item] : items_) g_signal_handlers_disconnect_by_data(item, this);
  gtk_status_icon_set_visible(icon_.get(), FALSE);
  gtk_widget_destroy(menu_.get());
}

void XEmbedIcon::set_shown(bool shown) { gtk_status_icon_set_visible(icon_.get(), shown ? TRUE : FALSE); }

tavlin_base::Result<void> XEmbedIcon::set_checked(std::string_view item_id, bool checked) {
  auto found = items_.find(item_id);
  // Only check items can be checked. A plain item with this id fails here just like an unknown id.
  if (found == items_.end() || !GTK_IS_CHECK_MENU_ITEM(found->second))
    return tavlin_base::fail("no check item with id " + std::string(item_id));
  // Changing the state emits the item's "activate", which would otherwise be reported as a user's
  // menu event. The marking_ flag silences on_item_activated for this call.
  marking_ = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(found->second), checked ? TRUE : FALSE);
  marking_ = false;
  return {};
}

tavlin_base::Result<void> XEmbedIcon::set_enabled(std::string_view item_id, bool enabled) {
  auto found = items_.find(item_id);
  if (found == items_.end()) return tavlin_base::fail("no menu item with id " + std::string(item_id));
  gtk_widget_set_sensitive(found->second, enabled ? TRUE : FALSE);
  return {};
}

std::optional<ui::Rect> XEmbedIcon::rect() const {
  GdkRectangle area;
  // Returns nothing while no tray has embedded the icon or GTK cannot tell where it is.
  if (!gtk_status_icon_is_embedded(icon_.get()) || !gtk_status_icon_get_geometry(icon_.get(), nullptr, &area, nullptr))
    return std::nullopt;
  // In the screen's logical pixels.
  GdkScreen* screen = gtk_status_icon_get_screen(icon_.get());
  int scale = screen != nullptr ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
  // GTK reports logical pixels, which are converted to device pixels. At scale 2, an area at
  // (10,20) of size 24 becomes (20,40) of size 48.
  return ui::Rect{ui::PhysicalPosition{area.x * scale, area.y * scale},
                  ui::PhysicalSize{static_cast<std::uint32_t>(area.width * scale),
                                   static_cast<std::uint32_t>(area.height * scale)}};
}

// Builds submenus recursively, so ids from every level share items_. A repeated id maps to the
// item made last.
void XEmbedIcon::add_entries(GtkWidget* menu, const std::vector<ui::MenuEntry>& entries) {
  for (const ui::MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case ui::MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case ui::MenuEntry::Kind::Submenu: {
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        add_entries(submenu, entry.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        break;
      }
      case ui::MenuEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(entry.text.c_str());
        // The initial state is set before the handler is connected, so building the menu reports
        // no event.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked ? TRUE : FALSE);
        break;
      case ui::MenuEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(entry.text.c_str());
        break;
    }
    if (entry.kind == ui::MenuEntry::Kind::Item || entry.kind == ui::MenuEntry::Kind::Check) {
      items_[entry.id] = item;
      g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), this);
    }
    gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);  // the menu holds it from here
  }
  // Each menu level is shown as a whole. Without this, its items would stay invisible when it pops
  // up.
  gtk_widget_show_all(menu);
}

// GtkStatusIcon's activate carries no position, so the click is reported at the icon's centre. For
// an icon at (100,0) of size 48, the pointer is (124,24). There is no event while the icon's place
// is unknown.
void XEmbedIcon::on_activate(GtkStatusIcon*, gpointer data) {
  auto* self = static_cast<XEmbedIcon*>(data);
  std::optional<ui::Rect> rect = self->rect();
  if (!rect || !self->spec_.on_icon_event) return;
  const auto& at = std::get<ui::PhysicalPosition>(rect->position);
  const auto& size = std::get<ui::PhysicalSize>(rect->size);
  ui::TrayIconEvent event;
  event.kind = ui::TrayIconEvent::Kind::Click;
  event.button = ui::MouseButton::Left;
  event.button_state = ui::ButtonState::Up;
  event.pointer = ui::PhysicalPosition{at.x + static_cast<std::int32_t>(size.width / 2),
                                       at.y + static_cast<std::int32_t>(size.height / 2)};
  event.rect = *rect;
  self->spec_.on_icon_event(event);
}

void XEmbedIcon::on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* self = static_cast<XEmbedIcon*>(data);
  // The menu opens at the pointer's current position, with no triggering event passed.
  gtk_menu_popup_at_pointer(GTK_MENU(self->menu_.get()), nullptr);
}

void XEmbedIcon::on_item_activated(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<XEmbedIcon*>(data);
  // A linear search over items_ turns the widget back into its id.
  if (self->marking_ || !self->spec_.on_menu_event) return;
  for (const auto& [id, entry] : self->items_) {
    if (entry == GTK_WIDGET(item)) {
      self->spec_.on_menu_event(ui::MenuEvent{id});
      return;
    }
  }
}

}  // namespace tavlin_shell::gtk

// Closes the suppression of deprecation warnings opened at the top for GtkStatusIcon.
G_GNUC_END_IGNORE_DEPRECATIONS
