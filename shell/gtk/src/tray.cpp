// The tray facility and its icon: a StatusNotifierItem while a watcher is on the session bus,
// GTK's XEmbed tray icon while none is, switching as watchers come and go.
#include "tray.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <iostream>
#include <map>

#include "tavlin_shell/log.hpp"
#include "tray_image.hpp"
#include "tray_status_notifier.hpp"
#include "tray_xembed.hpp"

namespace tavlin_shell::gtk {
namespace {

constexpr std::string_view kTarget = "tavlin_shell::gtk::tray";

class DesktopTrayIcon : public ui::TrayIcon {
 public:
  // The item reports watcher presence through this callback, which captures this; the item is a
  // member, so it never outlives the icon.
  explicit DesktopTrayIcon(ui::TrayIconSpec spec)
      : spec_(std::move(spec)), item_(spec_, [this](bool present) { on_watcher(present); }) {}

  const std::string& id() const override { return spec_.id; }

  // The StatusNotifierItem is updated first; the XEmbed icon, if one was made, is updated only
  // when that succeeded, and its result is returned. set_enabled follows the same order.
  tavlin_base::Result<void> set_checked(std::string_view item_id, bool checked) override {
    tavlin_base::Result<void> done = item_.set_checked(item_id, checked);
    if (done && xembed_) return xembed_->set_checked(item_id, checked);
    return done;
  }
  tavlin_base::Result<void> set_enabled(std::string_view item_id, bool enabled) override {
    tavlin_base::Result<void> done = item_.set_enabled(item_id, enabled);
    if (done && xembed_) return xembed_->set_enabled(item_id, enabled);
    return done;
  }
  // The XEmbed icon's rectangle is used only while no watcher is present and it reports one;
  // otherwise the item's own rectangle is returned.
  tavlin_base::Result<std::optional<ui::Rect>> rect() const override {
    if (xembed_ && !watcher_) {
      if (std::optional<ui::Rect> shown = xembed_->rect()) return shown;
    }
    return item_.rect();
  }

  // The picture is loaded before the item starts because the XEmbed icon, made later in
  // on_watcher, is built from it. A failed load or start fails the icon.
  tavlin_base::Result<void> start() {
    tavlin_base::Result<GRefPtr<GdkPixbuf>> picture = tray_picture(spec_.icon.file, spec_.icon_as_template);
    if (!picture) return tavlin_base::fail(picture.error());
    picture_ = std::move(*picture);
    if (tavlin_base::Result<void> started = item_.start(picture_.get()); !started) return started;
    // Without a session bus no watcher can come: the XEmbed tray is the only place.
    if (!item_.exported()) on_watcher(false);
    return {};
  }

 private:
  // The first report decides on_no_tray: it fires at most once per icon, and only when that first
  // report finds no host at all.
  void on_watcher(bool present) {
    watcher_ = present;
    bool first = !decided_;
    decided_ = true;
    if (present) {
      if (xembed_) xembed_->set_shown(false);
      // Reset so that losing the watcher later logs the missing host again.
      host_missing_logged_ = false;
      return;
    }
    GdkDisplay* display = gdk_display_get_default();
    // The XEmbed fallback exists only on an X11 display; elsewhere the code goes straight to the
    // missing-host message.
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      if (!xembed_) xembed_ = std::make_unique<XEmbedIcon>(spec_, picture_.get());
      // Shown even with no tray yet: GTK's icon docks into one that starts later.
      xembed_->set_shown(true);
      if (xembed_tray_present()) {
        log::info(kTarget, "no StatusNotifier host on the session bus: the tray icon is shown in the system tray");
        return;
      }
    }
    if (!host_missing_logged_) {
      host_missing_logged_ = true;
      // Without a tray nothing of the application is visible: say so whatever level is stored.
      const std::string message =
          "no tray host (org.kde.StatusNotifierWatcher on the session bus, or a system tray on the X display): the "
          "tray icon is not shown until one starts";
      std::cerr << message << std::endl;
      log::error(kTarget, message);
    }
    if (first && spec_.on_no_tray) spec_.on_no_tray();
  }

  ui::TrayIconSpec spec_;
  GRefPtr<GdkPixbuf> picture_;
  StatusNotifierItem item_;
  std::unique_ptr<XEmbedIcon> xembed_;  // made when first needed, on X11
  bool watcher_ = false;
  bool decided_ = false;  // the first answer about a watcher has come
  bool host_missing_logged_ = false;
};

class DesktopTray : public ui::Tray {
 public:
  // The menu builders below only make values; nothing reaches the desktop until an icon is given
  // them.
  tavlin_base::Result<ui::Image> load_image(const std::filesystem::path& png_file) override {
    return ui::read_png_header(png_file);
  }
  tavlin_base::Result<ui::MenuEntry> item(std::string id, std::string text, bool enabled) override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Item, std::move(id), std::move(text), enabled, false, {}};
  }
  tavlin_base::Result<ui::MenuEntry> check_item(std::string id, std::string text, bool enabled, bool checked) override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Check, std::move(id), std::move(text), enabled, checked, {}};
  }
  tavlin_base::Result<ui::MenuEntry> separator() override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Separator, {}, {}, true, false, {}};
  }
  tavlin_base::Result<ui::MenuEntry> submenu(std::string text, bool enabled, std::vector<ui::MenuEntry> children) override {
    return ui::MenuEntry{ui::MenuEntry::Kind::Submenu, {}, std::move(text), enabled, false, std::move(children)};
  }
  tavlin_base::Result<ui::Menu> menu(std::vector<ui::MenuEntry> entries) override { return ui::Menu{std::move(entries)}; }

  tavlin_base::Result<std::shared_ptr<ui::TrayIcon>> create_icon(ui::TrayIconSpec spec) override {
    // A duplicate id fails at once. The icon is stored only after start() succeeds, so a failed
    // start leaves no entry and the id can be used again.
    if (icons_.contains(spec.id)) return tavlin_base::fail("a tray icon with id " + spec.id + " exists");
    std::string id = spec.id;
    auto icon = std::make_shared<DesktopTrayIcon>(std::move(spec));
    tavlin_base::Result<void> started = icon->start();
    if (!started) return tavlin_base::fail(started.error());
    icons_[id] = icon;
    return std::shared_ptr<ui::TrayIcon>(icon);
  }
  // An unknown id gives null.
  std::shared_ptr<ui::TrayIcon> icon(std::string_view id) override {
    auto found = icons_.find(id);
    return found == icons_.end() ? nullptr : found->second;
  }

 private:
  std::map<std::string, std::shared_ptr<DesktopTrayIcon>, std::less<>> icons_;
};

}  // namespace

std::unique_ptr<ui::Tray> make_status_notifier_tray() { return std::make_unique<DesktopTray>(); }

}  // namespace tavlin_shell::gtk
