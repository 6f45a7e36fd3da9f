#pragma once
// The status-bar (tray) icon with its menu.
//
// Threads: main thread only. Handlers are called on the main thread.
// Ownership: the Tray facility keeps every icon it built, by id, until the process ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/facility.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/ui/geometry.hpp"

namespace tavlin_shell::ui {

// An image loaded from a PNG file.
struct Image {
  std::filesystem::path file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One menu entry. Items and check items carry an id; separators and submenus none.
struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;             // Check only: the initial mark
  std::vector<MenuEntry> children;  // Submenu only
};

struct Menu {
  std::vector<MenuEntry> entries;
};

// A menu item was chosen.
struct MenuEvent {
  std::string id;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// A mouse event on the icon. `rect` is where the icon was at the time of the event.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;  // Click and DoubleClick
  ButtonState button_state = ButtonState::Up;  // Click only
  PhysicalPosition pointer;
  Rect rect;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Fails when no item of the menu has `item_id`.
  virtual tavlin_base::Result<void> set_checked(std::string_view item_id, bool checked) = 0;
  virtual tavlin_base::Result<void> set_enabled(std::string_view item_id, bool enabled) = 0;
  // The icon's place on screen: nothing while the platform has not reported one yet.
  virtual tavlin_base::Result<std::optional<Rect>> rect() const = 0;
};

struct TrayIconSpec {
  std::string id;
  Image icon;
  bool icon_as_template = false;
  std::string tooltip;
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(const MenuEvent&)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  // Called once, as the icon starts, when the desktop has no tray to show it in.
  std::function<void()> on_no_tray;
};

class Tray : public Facility {
 public:
  virtual tavlin_base::Result<Image> load_image(const std::filesystem::path& png_file) = 0;

  // Menu construction: each entry is made by the platform and may be refused.
  virtual tavlin_base::Result<MenuEntry> item(std::string id, std::string text, bool enabled) = 0;
  virtual tavlin_base::Result<MenuEntry> check_item(std::string id, std::string text, bool enabled,
                                       bool checked) = 0;
  virtual tavlin_base::Result<MenuEntry> separator() = 0;
  virtual tavlin_base::Result<MenuEntry> submenu(std::string text, bool enabled,
                                    std::vector<MenuEntry> children) = 0;
  virtual tavlin_base::Result<Menu> menu(std::vector<MenuEntry> entries) = 0;

  // Builds the icon and keeps it under spec.id.
  virtual tavlin_base::Result<std::shared_ptr<TrayIcon>> create_icon(TrayIconSpec spec) = 0;
  // Null when no icon has that id.
  virtual std::shared_ptr<TrayIcon> icon(std::string_view id) = 0;
};

// Reads width and height from a PNG file's signature and header chunk; fails with a text naming
// the file when it cannot be read or is not a PNG. Any thread.
tavlin_base::Result<Image> read_png_header(const std::filesystem::path& png_file);

}  // namespace tavlin_shell::ui
