// The tray on the recording screen: the icons and their menus as built, checked and enabled, and
// the icon's place that a test sets.
#include "screen.hpp"

namespace tavlin_shell::ui::headless {
namespace {

// A handle on the icon with id_ that keeps no state of its own. Each call looks the icon up again
// under the shared lock, so a handle made before create_icon replaced that id reads and changes
// the replacement.
class HeadlessTrayIcon : public TrayIcon {
 public:
  HeadlessTrayIcon(std::shared_ptr<Screen::Shared> shared, std::string id)
      : shared_(std::move(shared)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

  // Fails, with the item left unchanged, when the id names no item or names a plain item; only an
  // entry of kind Check takes the new state.
  tavlin_base::Result<void> set_checked(std::string_view item_id, bool checked) override {
    return change(item_id, [checked](MenuEntry& entry) -> tavlin_base::Result<void> {
      if (entry.kind != MenuEntry::Kind::Check) return tavlin_base::fail("menu item " + entry.id + " is not a check item");
      entry.checked = checked;
      return {};
    });
  }
  // Any entry that find can return may be disabled, check items included; separators and submenus
  // can never be reached by id.
  tavlin_base::Result<void> set_enabled(std::string_view item_id, bool enabled) override {
    return change(item_id, [enabled](MenuEntry& entry) -> tavlin_base::Result<void> {
      entry.enabled = enabled;
      return {};
    });
  }
  // A failure a test set wins over any place that is also set. With neither set, the answer is an
  // empty optional, not an error.
  tavlin_base::Result<std::optional<Rect>> rect() const override {
    std::lock_guard lock(shared_->mutex);
    if (shared_->tray_rect_error) return tavlin_base::fail(*shared_->tray_rect_error);
    return shared_->tray_rect;
  }

 private:
  // Searches depth first in menu order, so with duplicate ids the first match wins, and one nested
  // in an earlier submenu beats a later top-level one. Submenus are only descended into, never
  // returned, and separators never match.
  static MenuEntry* find(std::vector<MenuEntry>& entries, std::string_view item_id) {
    for (MenuEntry& entry : entries) {
      if (entry.kind == MenuEntry::Kind::Submenu) {
        if (MenuEntry* inner = find(entry.children, item_id)) return inner;
      } else if (entry.kind != MenuEntry::Kind::Separator && entry.id == item_id) {
        return &entry;
      }
    }
    return nullptr;
  }
  // apply runs while the shared mutex is held, so it must not call anything that locks it again.
  // An unknown icon and an unknown item give the same error text.
  tavlin_base::Result<void> change(std::string_view item_id, const std::function<tavlin_base::Result<void>(MenuEntry&)>& apply) {
    std::lock_guard lock(shared_->mutex);
    auto icon = shared_->icons.find(id_);
    MenuEntry* entry = icon == shared_->icons.end() ? nullptr : find(icon->second.menu.entries, item_id);
    if (entry == nullptr) return tavlin_base::fail("no menu item with id " + std::string(item_id));
    return apply(*entry);
  }

  std::shared_ptr<Screen::Shared> shared_;
  std::string id_;
};

class HeadlessTray : public Tray {
 public:
  explicit HeadlessTray(std::shared_ptr<Screen::Shared> shared) : shared_(std::move(shared)) {}

  // The step's failure is checked before the file is read, so a failure a test set is returned
  // even for a valid PNG.
  tavlin_base::Result<Image> load_image(const std::filesystem::path& png_file) override {
    if (auto text = shared_->failure(TrayStep::LoadImage)) return tavlin_base::fail(*text);
    return read_png_header(png_file);
  }
  tavlin_base::Result<MenuEntry> item(std::string id, std::string text, bool enabled) override {
    if (auto failure = shared_->failure(TrayStep::Item)) return tavlin_base::fail(*failure);
    return MenuEntry{MenuEntry::Kind::Item, std::move(id), std::move(text), enabled, false, {}};
  }
  tavlin_base::Result<MenuEntry> check_item(std::string id, std::string text, bool enabled, bool checked) override {
    if (auto failure = shared_->failure(TrayStep::CheckItem)) return tavlin_base::fail(*failure);
    return MenuEntry{MenuEntry::Kind::Check, std::move(id), std::move(text), enabled, checked, {}};
  }
  tavlin_base::Result<MenuEntry> separator() override {
    if (auto failure = shared_->failure(TrayStep::Separator)) return tavlin_base::fail(*failure);
    return MenuEntry{MenuEntry::Kind::Separator, {}, {}, true, false, {}};
  }
  tavlin_base::Result<MenuEntry> submenu(std::string text, bool enabled, std::vector<MenuEntry> children) override {
    if (auto failure = shared_->failure(TrayStep::Submenu)) return tavlin_base::fail(*failure);
    return MenuEntry{MenuEntry::Kind::Submenu, {}, std::move(text), enabled, false, std::move(children)};
  }
  tavlin_base::Result<Menu> menu(std::vector<MenuEntry> entries) override {
    if (auto failure = shared_->failure(TrayStep::Menu)) return tavlin_base::fail(*failure);
    return Menu{std::move(entries)};
  }
  // The failure check comes before the lock because failure() locks the same non-recursive mutex
  // itself. A repeated id replaces both the icon's state and its stored spec.
  tavlin_base::Result<std::shared_ptr<TrayIcon>> create_icon(TrayIconSpec spec) override {
    if (auto failure = shared_->failure(TrayStep::CreateIcon)) return tavlin_base::fail(*failure);
    std::lock_guard lock(shared_->mutex);
    shared_->icons[spec.id] = TrayIconState{spec.id, spec.icon, spec.icon_as_template, spec.tooltip,
                                            spec.menu, spec.menu_on_left_click};
    // Copied first because spec is moved into icon_handlers on the next line, after which spec.id
    // can no longer be relied on.
    std::string id = spec.id;
    shared_->icon_handlers[id] = std::move(spec);
    return std::shared_ptr<TrayIcon>(std::make_shared<HeadlessTrayIcon>(shared_, id));
  }
  // Makes a new handle on each call, or returns null for an id that no icon was created under.
  std::shared_ptr<TrayIcon> icon(std::string_view id) override {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->icons.contains(id)) return nullptr;
    return std::make_shared<HeadlessTrayIcon>(shared_, std::string(id));
  }

 private:
  std::shared_ptr<Screen::Shared> shared_;
};

}  // namespace

std::unique_ptr<Tray> make_tray(std::shared_ptr<Screen::Shared> shared) {
  return std::make_unique<HeadlessTray>(std::move(shared));
}

// A snapshot taken under the lock, so later menu changes made through a handle do not show in it.
std::optional<TrayIconState> Screen::tray_icon(std::string_view id) const { return shared_->copy_of(shared_->icons, id); }
void Screen::set_tray_rect(std::optional<Rect> rect) {
  std::lock_guard lock(shared_->mutex);
  shared_->tray_rect = std::move(rect);
}

}  // namespace tavlin_shell::ui::headless
