#pragma once
// The desktop without a screen: windows, monitors, the tray, the clipboard and the panel layer,
// recording what a screen would have shown so that tests and the command harness can read it,
// and letting them set what a screen would report (monitors, the tray icon's place, sizes,
// failures).
//
// Threads: every Screen member may be called from any thread (its state is locked), except the
// ones that deliver input to the application (click_tray, choose_menu_item, resign_key,
// mouse_event), which run the application's handlers and so belong on the main thread.
// Ownership: the facilities the headless backend makes share the Screen with whoever made it.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/ui/appkit.hpp"
#include "tavlin_shell/ui/clipboard.hpp"
#include "tavlin_shell/ui/panels.hpp"
#include "tavlin_shell/ui/tray.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_shell::headless {
class HeadlessBackend;
}

namespace tavlin_shell::ui::headless {

// One window as the screen shows it. Fields marked "set" are what tests may change through
// Screen::update_window; the rest is recorded.
struct WindowState {
  LogicalSize size{400, 500};  // inner size; set_size changes it
  double scale_factor = 1.0;   // set
  double page_scale = 1.0;     // set: points per CSS pixel of the page
  // set: the outer size reported; nothing = size x scale factor, rounded.
  std::optional<PhysicalSize> outer_size;
  PhysicalPosition outer_position;  // set; setFrameTopLeftPoint: does not move it
  // set: make the named query fail with that text.
  std::optional<std::string> outer_size_error;
  std::optional<std::string> scale_factor_error;
  std::optional<std::string> native_window_error;
  std::optional<std::string> run_on_main_error;
  bool drop_main_tasks = false;  // set: posted tasks are released unrun

  bool visible = false;
  bool key = false;
  std::string class_name = "NSWindow";
  std::optional<LogicalPosition> frame_top_left;  // the last setFrameTopLeftPoint: point
  std::optional<Arrow> arrow;                     // the last set_arrow
  // Every panel-layer message in order, as "selector" or "selector: argument", for example
  // "setLevel: 25", "orderOut: nil", "setFrameTopLeftPoint: (811, 882)".
  std::vector<std::string> messages;
};

// The tray icon as the screen shows it.
struct TrayIconState {
  std::string id;
  Image icon;
  bool icon_as_template = false;
  std::string tooltip;
  Menu menu;  // checked marks are kept up to date
  bool menu_on_left_click = true;
};

// Steps of the tray's construction that a test can make fail.
enum class TrayStep { LoadImage, Item, CheckItem, Separator, Submenu, Menu, CreateIcon };

class Screen {
 public:
  // One primary monitor "headless" of 1920 x 1080 at scale factor 1, and a hidden window `main`
  // of 400 x 500 points.
  Screen();

  // --- monitors
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary_index);
  void set_monitors_error(std::optional<std::string> text);
  void set_primary_monitor_error(std::optional<std::string> text);

  // --- windows
  void add_window(const std::string& label);
  void remove_window(std::string_view label);
  // Runs `change` on the window's state under the lock; false when there is no such window.
  bool update_window(std::string_view label, const std::function<void(WindowState&)>& change);
  std::optional<WindowState> window(std::string_view label) const;

  // --- tray
  std::optional<TrayIconState> tray_icon(std::string_view id) const;
  // What TrayIcon::rect answers: a rectangle, nothing yet (the default), or an error.
  void set_tray_rect(std::optional<Rect> rect);
  void set_tray_rect_error(std::optional<std::string> text);
  void set_tray_failure(TrayStep step, std::optional<std::string> text);

  // --- clipboard
  std::optional<std::string> clipboard_text() const;
  void set_clipboard_error(std::optional<std::string> text);

  // --- input (main thread): what the user does on a screen.
  // False when no icon or no handler has that id.
  bool click_tray(std::string_view icon_id, const TrayIconEvent& event);
  bool choose_menu_item(std::string_view icon_id, const std::string& item_id);
  // The window stops being key: its delegate hears windowDidResignKey:.
  bool resign_key(std::string_view label);
  bool mouse_event(std::string_view label, const appkit::MouseEvent& event);

  struct Shared;

 private:
  friend class tavlin_shell::headless::HeadlessBackend;  // makes the facilities on this screen
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavlin_shell::ui::headless
