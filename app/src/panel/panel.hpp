#pragma once
// The menu-bar panel: the window `main` turned into a floating, non-activating panel that drops
// down under the tray icon and hides when it stops being the key window.
//
// Threads: everything here runs on the main thread, except set_panel_top_left_immediately,
// which may be called from any thread (it hops to the main thread and waits).
// Ownership: the native panel facility keeps the TavlinPanel under "main" for the rest of the
// process; the panel keeps its delegate; the delegate's resign-key callback holds the App.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavlin_shell/app.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/ui/appkit.hpp"
#include "tavlin_shell/ui/geometry.hpp"
#include "tavlin_shell/ui/panels.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_desktop_lib::panel {

inline constexpr const char* kLogTarget = "tavlin_desktop_lib::panel";
inline constexpr const char* kLabel = "main";
inline constexpr const char* kPanelClassName = "TavlinPanel";
inline constexpr const char* kEventHandlerClassName = "TavlinPanelEventHandler";

inline constexpr std::int64_t kStatusWindowLevel = tavlin_shell::ui::appkit::kStatusWindowLevel;
inline constexpr std::uint64_t kCollectionBehavior = tavlin_shell::ui::appkit::kCollectionBehaviorMoveToActiveSpace |
                                                     tavlin_shell::ui::appkit::kCollectionBehaviorFullScreenAuxiliary;
// The only style bit left set.
inline constexpr std::uint64_t kNonActivatingPanelMask = tavlin_shell::ui::appkit::kWindowStyleMaskNonactivatingPanel;
// For each content subview.
inline constexpr std::uint64_t kContentAutoresizingMask =
    tavlin_shell::ui::appkit::kViewWidthSizable | tavlin_shell::ui::appkit::kViewHeightSizable;
// How far the panel's top edge sits above the bottom edge of the icon rectangle.
inline constexpr double kIconOverlap = 6.0;
// The gap between a panel placed above the icon and the icon's top edge.
inline constexpr double kIconGap = 4.0;

// The panel's window delegate. Five optional callbacks; a call takes its callback out of the
// slot, runs it and puts it back, so a re-entrant call of the same selector finds the slot empty
// and does nothing, and a callback stored into its own slot while it runs is released.
class TavlinPanelEventHandler : public tavlin_shell::ui::appkit::WindowDelegate {
 public:
  using NotificationCallback = std::function<void(const tavlin_shell::ui::appkit::Notification&)>;
  using EventCallback = std::function<void(const tavlin_shell::ui::appkit::MouseEvent&)>;

  // Main thread. Registers the class name once per process; every slot starts empty.
  static std::shared_ptr<TavlinPanelEventHandler> create();

  void set_window_did_resign_key(NotificationCallback callback);
  void set_mouse_entered(EventCallback callback);
  void set_mouse_exited(EventCallback callback);
  void set_mouse_moved(EventCallback callback);
  void set_cursor_update(EventCallback callback);

  bool respondsToSelector(std::string_view selector) const override;
  void windowDidResignKey(const tavlin_shell::ui::appkit::Notification& notification) override;
  void mouseEvent(const tavlin_shell::ui::appkit::MouseEvent& event) override;

 private:
  struct Key {};

 public:
  explicit TavlinPanelEventHandler(Key) {}

 private:
  struct Callbacks {
    std::optional<NotificationCallback> window_did_resign_key;
    std::optional<EventCallback> mouse_entered;
    std::optional<EventCallback> mouse_exited;
    std::optional<EventCallback> mouse_moved;
    std::optional<EventCallback> cursor_update;
  };
  Callbacks ivars_;
};

// The panel wrapper: each operation is one panel-layer message (or a short fixed sequence).
class TavlinPanel : public tavlin_shell::ui::Panel {
 public:
  // The conversion the native panel facility runs: puts the "TavlinPanel" class on the window's
  // object, makes it floating and lets its content follow the panel's size. Fails with
  // "Failed to get NSWindow: " and the handle error, or "Failed to retain panel".
  static tavlin_base::Result<std::shared_ptr<tavlin_shell::ui::Panel>> from_window(
      tavlin_shell::App& app, std::shared_ptr<tavlin_shell::ui::Window> window, std::string label);

  void show() override;
  void hide() override;
  std::shared_ptr<tavlin_shell::ui::Window> to_window() override;
  std::shared_ptr<tavlin_shell::ui::appkit::NativeWindow> as_panel() const override { return panel_; }
  const std::string& label() const override { return label_; }
  void set_event_handler(std::shared_ptr<tavlin_shell::ui::appkit::WindowDelegate> handler) override;
  bool is_visible() const override;
  bool is_floating_panel() const override;
  bool becomes_key_only_if_needed() const override;
  bool can_become_key_window() const override;
  bool can_become_main_window() const override;
  bool hides_on_deactivate() const override;
  void make_key_window() override;
  void make_main_window() override;
  void resign_key_window() override;
  void make_key_and_order_front() override;
  void order_front_regardless() override;
  void show_and_make_key() override;
  void set_level(std::int64_t level) override;
  void set_floating_panel(bool value) override;
  void set_becomes_key_only_if_needed(bool value) override;
  void set_hides_on_deactivate(bool value) override;
  void set_works_when_modal(bool value) override;
  void set_alpha_value(double value) override;
  void set_released_when_closed(bool value) override;
  void set_content_size(double width, double height) override;
  void set_has_shadow(bool value) override;
  void set_opaque(bool value) override;
  void set_accepts_mouse_moved_events(bool value) override;
  void set_ignores_mouse_events(bool value) override;
  void set_movable_by_window_background(bool value) override;
  void set_collection_behavior(std::uint64_t behavior) override;
  std::shared_ptr<tavlin_shell::ui::appkit::NativeView> content_view() override;
  void resign_main_window() override;
  void set_style_mask(std::uint64_t mask) override;
  void make_first_responder(std::shared_ptr<tavlin_shell::ui::appkit::NativeView> view) override;
  void set_corner_radius(double radius) override;
  void set_transparent(bool transparent) override;

 private:
  struct Key {};

 public:
  TavlinPanel(Key, tavlin_shell::App& app, std::string label,
              std::shared_ptr<tavlin_shell::ui::appkit::NativeWindow> panel,
              std::shared_ptr<const tavlin_shell::ui::appkit::WindowClass> previous_class);

 private:
  tavlin_shell::App& app_;
  std::string label_;
  std::shared_ptr<tavlin_shell::ui::appkit::NativeWindow> panel_;
  std::shared_ptr<const tavlin_shell::ui::appkit::WindowClass> previous_class_;  // null: NSWindow
  std::shared_ptr<tavlin_shell::ui::appkit::WindowDelegate> previous_delegate_;
  std::shared_ptr<tavlin_shell::ui::appkit::WindowDelegate> event_handler_;
};

// Turns the window `main` into the panel and configures it, once; later calls do nothing.
// Without a window `main` it logs a warning and succeeds without a panel.
tavlin_base::Result<void> init(tavlin_shell::App& app);
// The panel, made by init() first if there is none yet. A failure is logged under `log_target`,
// the caller's, as an error.
tavlin_base::Result<std::shared_ptr<tavlin_shell::ui::Panel>> find_or_init(tavlin_shell::App& app,
                                                                            const char* log_target);
// Shows the panel (making it first), makes it key and places it under the tray icon. Problems
// are logged.
void show_panel(tavlin_shell::App& app);
// Places the panel under the rectangle of the tray icon "tray"; while no icon or no rectangle is
// known, at the top-right corner of the primary monitor's visible frame.
void position_panel_from_tray(tavlin_shell::App& app);
// The top-right corner of the primary monitor's visible frame: where a tray usually sits.
void position_panel_at_primary_corner(tavlin_shell::App& app);
// Places the panel at the icon rectangle, in AppKit's bottom-left-origin coordinates (y = the
// primary monitor's height less the top, in the screen's top-left-origin points), never over the
// icon. Under a tray at the top it is centred under the icon, its top edge 6 points above the
// icon's bottom edge but not above the monitor's top; where the monitor has no room below, it
// opens above the icon; beside a left or right bar (the part of the monitor outside its visible
// frame) it opens next to the bar, level with the icon. It stays within the icon's monitor.
void position_panel_at_tray_icon(tavlin_shell::App& app, const tavlin_shell::ui::Position& position,
                                 const tavlin_shell::ui::Size& size);
// Any thread: moves the panel's top-left corner to (x, y) on the main thread and returns once
// the move happened (or could not happen).
void set_panel_top_left_immediately(tavlin_shell::App& app, tavlin_shell::ui::Window& window,
                                    std::shared_ptr<tavlin_shell::ui::appkit::NativeWindow> panel,
                                    double x, double y);
// Main thread: setFrameTopLeftPoint: (x, y).
void set_panel_frame_top_left(tavlin_shell::ui::appkit::NativeWindow& panel, double x, double y);

// The panel kept under "main": fails with the registry's not-found text.
tavlin_base::Result<std::shared_ptr<tavlin_shell::ui::Panel>> find_panel(tavlin_shell::App& app);
// The shell window "main", or null.
std::shared_ptr<tavlin_shell::ui::Window> main_window(tavlin_shell::App& app);

}  // namespace tavlin_desktop_lib::panel
