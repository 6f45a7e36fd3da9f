/*
 * Turns the app's main web-view window into a floating, non-activating panel that hangs from the
 * tray icon, and places it there. init converts the window through the Panels registry using
 * TavlinPanel::from_window, which swaps the native window's class for the registered panel class.
 * It then installs a TavlinPanelEventHandler whose resign-key callback hides the panel.
 * Positioning reads the tray icon's rectangle and picks the monitor under the icon's centre, then
 * uses place_at_icon to compute a top-left point and an arrow; without an icon rectangle it falls
 * back to the primary monitor's corner. Frames move on the main thread;
 * set_panel_top_left_immediately posts the move and waits when called from any other thread.
 */
#include "panel/panel.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tavlin_desktop_lib/config.hpp"
#include "tavlin_shell/log.hpp"
#include "tavlin_shell/ui/tray.hpp"

namespace tavlin_desktop_lib::panel {

namespace appkit = tavlin_shell::ui::appkit;
namespace ui = tavlin_shell::ui;
namespace log = tavlin_shell::log;
using tavlin_shell::App;
using tavlin_shell::Json;
using tavlin_base::Result;

namespace {

// Prints the message and aborts without unwinding. It is used for conditions the panel cannot run
// under at all.
[[noreturn]] void stop_program(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// The name is taken once per process; a taken name means another class of that name exists,
// which this process cannot run with.
void register_class_once(std::once_flag& once, const char* name) {
  // call_once runs the registration a single time per flag, so repeated create() or panel_class()
  // calls do not register the name again. A failed registration aborts inside it.
  std::call_once(once, [name] {
    Result<void> registered = appkit::register_class_name(name);
    if (!registered) stop_program(registered.error());
  });
}

// The "TavlinPanel" class: a panel that can become key, always floats, and hands the four mouse
// selectors to its delegate instead of to NSPanel.
class RawTavlinPanel : public appkit::WindowClass {
 public:
  std::string_view name() const override { return kPanelClassName; }
  bool canBecomeKeyWindow(const appkit::NativeWindow&) const override { return true; }
  bool isFloatingPanel(const appkit::NativeWindow&) const override { return true; }
  // An event is forwarded only when a delegate is set and claims the event's selector; otherwise
  // it is dropped.
  void mouseEvent(appkit::NativeWindow& self, const appkit::MouseEvent& event) const override {
    std::shared_ptr<appkit::WindowDelegate> delegate = self.delegate();
    if (!delegate) return;
    if (delegate->respondsToSelector(appkit::selector_of(event.kind))) delegate->mouseEvent(event);
  }
};

// The class name is registered before the shared static object is built; every converted window
// gets that same object.
std::shared_ptr<const appkit::WindowClass> panel_class() {
  static std::once_flag once;
  register_class_once(once, kPanelClassName);
  static const auto cls = std::make_shared<const RawTavlinPanel>();
  return cls;
}

// The callback runs while its slot is empty. A setter called from inside the callback writes into
// the empty slot, and that value is overwritten when the original callback is put back.
template <class Callback, class Argument>
void call_slot(std::optional<Callback>& slot, const Argument& argument) {
  if (!slot) return;
  Callback callback = std::move(*slot);
  slot.reset();
  callback(argument);
  slot = std::move(callback);  // whatever the callback stored meanwhile is released here
}

// A size of the first window in the built-in configuration, for when the live size is unknown.
double configured(const char* key) {
  // The built-in text is parsed anew on each call with exceptions off. A parse failure yields a
  // discarded value, which aborts.
  Json document = Json::parse(config_document(), nullptr, false);
  if (document.is_discarded()) stop_program("the built-in configuration must be valid JSON");
  const Json* value = nullptr;
  // Each level is checked before it is indexed, because operator[] on a non-const json inserts
  // keys that are missing.
  if (document.contains("app") && document["app"].contains("windows") &&
      document["app"]["windows"].is_array() && !document["app"]["windows"].empty() &&
      document["app"]["windows"][0].contains(key)) {
    value = &document["app"]["windows"][0][key];
  }
  // A missing or non-numeric size aborts, so this fallback never answers a made-up size.
  if (value == nullptr || !value->is_number()) {
    stop_program(std::string("the ") + key + " of the first window must be set in the built-in configuration");
  }
  return value->get<double>();
}

// The panel's outer size in points: the live one, or the configured one while it cannot be read.
ui::LogicalSize panel_size(const ui::Window& window) {
  Result<ui::PhysicalSize> outer = window.outer_size();
  Result<double> scale = window.scale_factor();
  // Physical pixels divided by the scale factor: an outer size of 800×1200 at scale 2 gives
  // 400×600 points.
  if (outer && scale) return {outer->width / *scale, outer->height / *scale};
  return {configured("width"), configured("height")};
}

// The primary monitor's height in points, or 0 when it cannot be read. Callers subtract a
// top-origin y from it to get the bottom-origin y that the frame setter takes.
double primary_height(const ui::Window& window) {
  Result<std::optional<ui::Monitor>> primary = window.primary_monitor();
  if (!primary || !*primary) return 0.0;
  return (*primary)->frame.size.height / (*primary)->scale_factor;
}


// The page's margin around its card, the card's corner radius and half its arrow's base: the
// arrow stays this far from the window's corners, on the straight part of the card's edge.
constexpr double kArrowInset = 8 + 14 + 7;

struct Placement {
  ui::LogicalPosition top_left;
  ui::Arrow arrow;
};

// The arrow at `centre` (the icon's, along the edge), kept on the card.
ui::Arrow arrow_at(ui::Edge edge, double centre, double extent) {
  // Clamps the offset into [kArrowInset, extent − kArrowInset]. With the inset of 29 and a
  // 400-point panel, a centre at 10 becomes 29 and one at 390 becomes 371. On an extent below 58
  // the result is always 29, because fmax is applied last.
  return {edge, std::fmax(std::fmin(centre, extent - kArrowInset), kArrowInset)};
}

// Logical points of a monitor's rectangle, edges as floats.
struct Box {
  double left, top, right, bottom;
};

// Each physical edge is divided by s. A frame at x 2880 with width 2880, at scale 2, spans 1440 to
// 2880 points.
Box logical_box(const ui::PhysicalRect& r, double s) {
  return {r.position.x / s, r.position.y / s, (r.position.x + static_cast<double>(r.size.width)) / s,
          (r.position.y + static_cast<double>(r.size.height)) / s};
}

// Level with the icon's centre, as far as `within` allows.
double level_with(double centre, double extent, const Box& within) {
  // Centres the extent on centre, caps it so it ends at the bottom, and then raises it to the top,
  // so the top wins when the extent is larger than the box. For example, centre 700, extent 300
  // and box 0–800 give min(550, 500) = 500.
  return std::fmax(std::fmin(centre - extent * 0.5, within.bottom - extent), within.top);
}

// The panel's top-left point, in the screen's logical top-left-origin coordinates, for the icon
// (in logical points) on `monitor`. The part of the monitor outside its visible frame tells which
// edge holds the bar: beside a left or right bar the panel opens next to the bar, level with the
// icon and inside the visible frame. Otherwise it drops below the icon, or opens above it where
// the monitor has no room below; where neither fits it opens beside the icon. It is never over
// the icon, so the next click reaches the icon.
Placement place_at_icon(const ui::Monitor& monitor, double il, double it, double iw, double ih,
                        const ui::LogicalSize& panel) {
  double s = monitor.scale_factor;
  Box screen = logical_box(monitor.frame, s);
  Box visible = logical_box(monitor.visible_frame, s);
  double cx = il + iw * 0.5;
  double cy = it + ih * 0.5;
  // Places the panel at left, level with the icon's centre inside within. The arrow sits on the
  // given edge at the icon's height, measured from the panel's top.
  auto beside = [&](double left, const Box& within, ui::Edge edge) {
    double top = level_with(cy, panel.height, within);
    return Placement{{left, top}, arrow_at(edge, cy - top, panel.height)};
  };
  // A visible frame that starts right of the screen's left edge means a bar on the left, and an
  // icon centre left of the visible frame lies on it. The panel's left edge is then the visible
  // frame's left edge or the icon's right edge, whichever is further right.
  if (visible.left > screen.left && cx < visible.left) {
    return beside(std::fmax(visible.left, il + iw), visible, ui::Edge::Left);
  }
  // The mirror case for a bar on the right: the panel ends at the visible frame's right edge or
  // the icon's left edge, whichever is further left.
  if (visible.right < screen.right && cx >= visible.right) {
    return beside(std::fmin(visible.right, il) - panel.width, visible, ui::Edge::Right);
  }

  // Centred on the icon, then shifted sideways only as far as the monitor needs (a panel wider
  // than the monitor keeps its left edge on it). fmax and fmin answer the other operand for a
  // NaN, so an unreadable rectangle lands on the monitor too.
  double left = std::fmax(std::fmin(cx - panel.width * 0.5, screen.right - panel.width), screen.left);
  // Its top edge a little above the icon's bottom edge, never above the monitor's top.
  double top = std::fmax(it + ih - kIconOverlap, screen.top);
  // Below the icon when the whole panel fits above the screen's bottom, with the arrow on the top
  // edge. Example: an icon at 1000 that is 20 wide, a 400-wide panel and a screen spanning 0–1440
  // give left 810 and an arrow at 200.
  if (top + panel.height <= screen.bottom) return {{left, top}, arrow_at(ui::Edge::Top, cx - left, panel.width)};
  // Otherwise the panel's bottom edge sits kIconGap above the icon's top edge, with the arrow on
  // the bottom edge.
  double above = it - kIconGap - panel.height;
  if (above >= screen.top) return {{left, above}, arrow_at(ui::Edge::Bottom, cx - left, panel.width)};
  // A tray half-way down a vertical bar the visible frame does not tell of: beside the icon, on
  // the side with more room.
  if (screen.right - (il + iw) >= il - screen.left) return beside(il + iw, screen, ui::Edge::Left);
  return beside(il - panel.width, screen, ui::Edge::Right);
}

}  // namespace

// --- the delegate

std::shared_ptr<TavlinPanelEventHandler> TavlinPanelEventHandler::create() {
  static std::once_flag once;
  register_class_once(once, kEventHandlerClassName);
  return std::make_shared<TavlinPanelEventHandler>(Key{});
}

// Each setter replaces any earlier callback for its event.
void TavlinPanelEventHandler::set_window_did_resign_key(NotificationCallback callback) {
  ivars_.window_did_resign_key = std::move(callback);
}
void TavlinPanelEventHandler::set_mouse_entered(EventCallback callback) { ivars_.mouse_entered = std::move(callback); }
void TavlinPanelEventHandler::set_mouse_exited(EventCallback callback) { ivars_.mouse_exited = std::move(callback); }
void TavlinPanelEventHandler::set_mouse_moved(EventCallback callback) { ivars_.mouse_moved = std::move(callback); }
void TavlinPanelEventHandler::set_cursor_update(EventCallback callback) { ivars_.cursor_update = std::move(callback); }

// Claims exactly the five selectors that have slots. RawTavlinPanel::mouseEvent checks this list
// before forwarding, so other mouse kinds are not forwarded.
bool TavlinPanelEventHandler::respondsToSelector(std::string_view selector) const {
  return selector == "windowDidResignKey:" || selector == "mouseEntered:" || selector == "mouseExited:" ||
         selector == "mouseMoved:" || selector == "cursorUpdate:";
}

void TavlinPanelEventHandler::windowDidResignKey(const appkit::Notification& notification) {
  call_slot(ivars_.window_did_resign_key, notification);
}

// An empty slot makes the event a no-op, because call_slot returns when nothing is stored.
void TavlinPanelEventHandler::mouseEvent(const appkit::MouseEvent& event) {
  switch (event.kind) {
    case appkit::MouseKind::Entered: call_slot(ivars_.mouse_entered, event); break;
    case appkit::MouseKind::Exited: call_slot(ivars_.mouse_exited, event); break;
    case appkit::MouseKind::Moved: call_slot(ivars_.mouse_moved, event); break;
    case appkit::MouseKind::CursorUpdate: call_slot(ivars_.cursor_update, event); break;
  }
}

// --- the wrapper

TavlinPanel::TavlinPanel(Key, App& app, std::string label, std::shared_ptr<appkit::NativeWindow> panel,
                         std::shared_ptr<const appkit::WindowClass> previous_class)
    : app_(app), label_(std::move(label)), panel_(std::move(panel)), previous_class_(std::move(previous_class)) {}

Result<std::shared_ptr<ui::Panel>> TavlinPanel::from_window(App& app, std::shared_ptr<ui::Window> window,
                                                            std::string label) {
  // Fails when the native handle cannot be obtained or is null, before anything on the window has
  // changed.
  Result<std::shared_ptr<appkit::NativeWindow>> handle = window->native_window();
  if (!handle) return tavlin_base::fail("Failed to get NSWindow: " + handle.error());
  std::shared_ptr<appkit::NativeWindow> object = *handle;
  if (!object) return tavlin_base::fail("Failed to retain panel");
  // The original class is kept so to_window can restore it.
  std::shared_ptr<const appkit::WindowClass> previous_class = object->windowClass();
  object->setWindowClass(panel_class());
  object->setFloatingPanel(true);
  if (std::shared_ptr<appkit::NativeView> content = object->contentView()) {
    // Content subviews get the autoresizing mask so they follow later changes to the panel's size.
    for (const auto& subview : content->subviews()) subview->setAutoresizingMask(kContentAutoresizingMask);
  }
  return std::shared_ptr<ui::Panel>(
      std::make_shared<TavlinPanel>(Key{}, app, std::move(label), std::move(object), std::move(previous_class)));
}

void TavlinPanel::show() { panel_->orderFrontRegardless(); }
void TavlinPanel::hide() { panel_->orderOut(); }

// Undoes the conversion only when the registry still held the label; with no registry or no entry
// it answers null and changes nothing. It restores a saved delegate, releases the window when
// closed, puts back the original class, and answers the ordinary window registered under the same
// label.
std::shared_ptr<ui::Window> TavlinPanel::to_window() {
  auto* panels = app_.find_facility<ui::Panels>();
  if (panels == nullptr || !panels->remove(label_)) return nullptr;
  if (previous_delegate_) {
    event_handler_.reset();
    panel_->setDelegate(previous_delegate_);
  }
  panel_->setReleasedWhenClosed(true);
  panel_->setWindowClass(previous_class_);
  auto* windows = app_.find_facility<ui::Windows>();
  return windows == nullptr ? nullptr : windows->get(label_);
}

// A non-null handler replaces the delegate; the window's own delegate is saved only before the
// first handler, so later handlers do not overwrite the saved one. A null handler reinstates the
// saved delegate, and does nothing when none was saved.
void TavlinPanel::set_event_handler(std::shared_ptr<appkit::WindowDelegate> handler) {
  if (handler) {
    if (!event_handler_ && !previous_delegate_) previous_delegate_ = panel_->delegate();
    event_handler_ = handler;
    panel_->setDelegate(std::move(handler));
    return;
  }
  if (!previous_delegate_) return;
  event_handler_.reset();
  panel_->setDelegate(previous_delegate_);
}

bool TavlinPanel::is_visible() const { return panel_->isVisible(); }
bool TavlinPanel::is_floating_panel() const { return panel_->isFloatingPanel(); }
bool TavlinPanel::becomes_key_only_if_needed() const { return panel_->becomesKeyOnlyIfNeeded(); }
bool TavlinPanel::can_become_key_window() const { return panel_->canBecomeKeyWindow(); }
bool TavlinPanel::can_become_main_window() const { return panel_->canBecomeMainWindow(); }
bool TavlinPanel::hides_on_deactivate() const { return panel_->hidesOnDeactivate(); }
void TavlinPanel::make_key_window() { panel_->makeKeyWindow(); }
void TavlinPanel::make_main_window() { panel_->makeMainWindow(); }
void TavlinPanel::resign_key_window() { panel_->resignKeyWindow(); }
void TavlinPanel::make_key_and_order_front() { panel_->makeKeyAndOrderFront(); }
void TavlinPanel::order_front_regardless() { panel_->orderFrontRegardless(); }

// The content view becomes first responder before the panel is ordered front and made key.
void TavlinPanel::show_and_make_key() {
  std::shared_ptr<appkit::NativeView> content = panel_->contentView();
  panel_->makeFirstResponder(std::move(content));
  panel_->orderFrontRegardless();
  panel_->makeKeyWindow();
}

void TavlinPanel::set_level(std::int64_t level) { panel_->setLevel(level); }
void TavlinPanel::set_floating_panel(bool value) { panel_->setFloatingPanel(value); }
void TavlinPanel::set_becomes_key_only_if_needed(bool value) { panel_->setBecomesKeyOnlyIfNeeded(value); }
void TavlinPanel::set_hides_on_deactivate(bool value) { panel_->setHidesOnDeactivate(value); }
void TavlinPanel::set_works_when_modal(bool value) { panel_->setWorksWhenModal(value); }
void TavlinPanel::set_alpha_value(double value) { panel_->setAlphaValue(value); }
void TavlinPanel::set_released_when_closed(bool value) { panel_->setReleasedWhenClosed(value); }
void TavlinPanel::set_content_size(double width, double height) { panel_->setContentSize(width, height); }
void TavlinPanel::set_has_shadow(bool value) { panel_->setHasShadow(value); }
void TavlinPanel::set_opaque(bool value) { panel_->setOpaque(value); }
void TavlinPanel::set_accepts_mouse_moved_events(bool value) { panel_->setAcceptsMouseMovedEvents(value); }
void TavlinPanel::set_ignores_mouse_events(bool value) { panel_->setIgnoresMouseEvents(value); }
void TavlinPanel::set_movable_by_window_background(bool value) { panel_->setMovableByWindowBackground(value); }
void TavlinPanel::set_collection_behavior(std::uint64_t behavior) { panel_->setCollectionBehavior(behavior); }
std::shared_ptr<appkit::NativeView> TavlinPanel::content_view() { return panel_->contentView(); }
void TavlinPanel::resign_main_window() { panel_->resignMainWindow(); }
void TavlinPanel::set_style_mask(std::uint64_t mask) { panel_->setStyleMask(mask); }
void TavlinPanel::make_first_responder(std::shared_ptr<appkit::NativeView> view) {
  panel_->makeFirstResponder(std::move(view));
}

// The corner radius is set on the content view's layer, so the view is first made layer-backed;
// with no content view nothing happens.
void TavlinPanel::set_corner_radius(double radius) {
  std::shared_ptr<appkit::NativeView> content = panel_->contentView();
  if (!content) return;
  content->setWantsLayer(true);
  content->setLayerCornerRadius(radius);
}

// The clear background and the non-opaque flag are set together so that transparency takes effect.
void TavlinPanel::set_transparent(bool transparent) {
  panel_->setBackgroundColor(transparent ? appkit::Color::Clear : appkit::Color::WindowBackground);
  panel_->setOpaque(!transparent);
}

// --- operations

Result<std::shared_ptr<ui::Panel>> find_panel(App& app) {
  // Fails when the registry facility is absent; otherwise answers whatever the registry's lookup
  // of kLabel answers.
  auto* panels = app.find_facility<ui::Panels>();
  if (panels == nullptr) return tavlin_base::fail(std::string("panel not found: ") + kLabel);
  return panels->get(kLabel);
}

std::shared_ptr<ui::Window> main_window(App& app) {
  auto* windows = app.find_facility<ui::Windows>();
  return windows == nullptr ? nullptr : windows->get(kLabel);
}

// Repeated calls are harmless: an existing panel answers success without changes, and a missing
// main window answers success after a warning.
Result<void> init(App& app) {
  if (find_panel(app)) return {};
  std::shared_ptr<ui::Window> window = main_window(app);
  if (!window) {
    log::warn(kLogTarget, "panel init: main webview window not found");
    return {};
  }
  auto* panels = app.find_facility<ui::Panels>();
  if (panels == nullptr) return tavlin_base::fail("the native panel facility is not registered");
  // The registry performs the conversion and calls back into from_window, which swaps the native
  // class.
  Result<std::shared_ptr<ui::Panel>> converted =
      panels->convert(std::move(window), [&app](std::shared_ptr<ui::Window> w, std::string label) {
        return TavlinPanel::from_window(app, std::move(w), std::move(label));
      });
  if (!converted) return tavlin_base::fail(converted.error());
  ui::Panel& panel = **converted;
  // Removes the shadow and opaque background and sets the status-window level, collection
  // behaviour and non-activating style mask.
  panel.set_has_shadow(false);
  panel.set_opaque(false);
  panel.set_level(kStatusWindowLevel);
  panel.set_collection_behavior(kCollectionBehavior);
  panel.set_style_mask(kNonActivatingPanelMask);

  // The event handler is created only on the main thread; anywhere else the process aborts, after
  // the window has already been converted.
  if (!app.is_main_thread()) stop_program("Must be on main thread");
  std::shared_ptr<TavlinPanelEventHandler> handler = TavlinPanelEventHandler::create();
  // Losing key status hides the panel, so a click elsewhere dismisses it.
  handler->set_window_did_resign_key([&app](const appkit::Notification&) {
    if (auto found = find_panel(app)) (*found)->hide();
  });
  panel.set_event_handler(std::move(handler));
  return {};
}

// Looks for the panel, creates it if missing, and looks again. Each failure is logged under
// log_target; a panel still missing after a successful init is logged, and the lookup failure is
// returned.
Result<std::shared_ptr<ui::Panel>> find_or_init(App& app, const char* log_target) {
  Result<std::shared_ptr<ui::Panel>> panel = find_panel(app);
  if (panel) return panel;
  if (Result<void> made = init(app); !made) {
    log::error(log_target, "Failed to init panel: " + made.error());
    return tavlin_base::fail(made.error());
  }
  panel = find_panel(app);
  if (!panel) log::error(log_target, "Panel missing after init: " + panel.error());
  return panel;
}

// The panel is shown and made key first and positioned after; nothing happens if no panel can be
// found or made.
void show_panel(App& app) {
  Result<std::shared_ptr<ui::Panel>> panel = find_or_init(app, kLogTarget);
  if (!panel) return;
  (*panel)->show_and_make_key();
  position_panel_from_tray(app);
}

// When there is no tray or icon, or the icon's rectangle is not known yet, the panel goes to the
// primary monitor's corner. A failed rectangle read is logged and leaves the panel where it is.
void position_panel_from_tray(App& app) {
  auto* tray = app.find_facility<ui::Tray>();
  std::shared_ptr<ui::TrayIcon> icon = tray == nullptr ? nullptr : tray->icon("tray");
  if (!icon) {
    log::debug(kLogTarget, "position_panel_from_tray: tray icon not found");
    position_panel_at_primary_corner(app);
    return;
  }
  Result<std::optional<ui::Rect>> rect = icon->rect();
  if (!rect) {
    log::warn(kLogTarget, "position_panel_from_tray: failed to get tray rect: " + rect.error());
    return;
  }
  if (!*rect) {
    log::debug(kLogTarget, "position_panel_from_tray: tray rect not available yet");
    position_panel_at_primary_corner(app);
    return;
  }
  position_panel_at_tray_icon(app, (*rect)->position, (*rect)->size);
}

void position_panel_at_primary_corner(App& app) {
  std::shared_ptr<ui::Window> window = main_window(app);
  if (!window) return;
  Result<std::optional<ui::Monitor>> primary = window->primary_monitor();
  if (!primary || !*primary) return;
  Result<std::shared_ptr<ui::Panel>> panel = find_panel(app);
  if (!panel) return;
  const ui::PhysicalRect& visible = (*primary)->visible_frame;
  double s = (*primary)->scale_factor;
  // The visible frame's right edge in points minus the panel's width. For example, a visible frame
  // at x 0 that is 2880 wide, at scale 2, with a 400-point panel gives left 1040.
  double left = (visible.position.x + static_cast<double>(visible.size.width)) / s - panel_size(*window).width;
  double top = visible.position.y / s;
  // Converts the top-origin top to the bottom-origin y that the frame setter takes.
  set_panel_top_left_immediately(app, *window, (*panel)->as_panel(), left, primary_height(*window) - top);
  // No icon to point at: the arrow stays at the top centre.
  if (Result<void> pointed = window->set_arrow(ui::Arrow{ui::Edge::Top, panel_size(*window).width * 0.5}); !pointed) {
    log::debug(kLogTarget, "position_panel_at_primary_corner: cannot point the arrow: " + pointed.error());
  }
}

void position_panel_at_tray_icon(App& app, const ui::Position& position, const ui::Size& size) {
  std::shared_ptr<ui::Window> window = main_window(app);
  if (!window) {
    log::warn(kLogTarget, "position_panel_at_tray_icon: main webview window not found");
    return;
  }
  // No scale factor is applied to the rectangle: physical and logical values are taken alike.
  auto [tx, ty] = std::visit([](const auto& p) { return std::pair<double, double>(p.x, p.y); }, position);
  auto [tw, th] = std::visit([](const auto& s) { return std::pair<double, double>(s.width, s.height); }, size);

  Result<std::vector<ui::Monitor>> monitors = window->available_monitors();
  if (!monitors) {
    log::warn(kLogTarget, "position_panel_at_tray_icon: failed to enumerate monitors: " + monitors.error());
    return;
  }
  double primary = primary_height(*window);

  double cx = tx + tw * 0.5;
  double cy = ty + th * 0.5;
  std::optional<ui::Monitor> chosen;
  for (const ui::Monitor& monitor : *monitors) {
    double mx = monitor.frame.position.x;
    double my = monitor.frame.position.y;
    double mw = monitor.frame.size.width;
    double mh = monitor.frame.size.height;
    // The monitor is chosen by comparing the icon's centre with the raw frame coordinates; when
    // none contains it, the primary monitor is used.
    if (mx <= cx && cx < mx + mw && my <= cy && cy < my + mh) {
      chosen = monitor;
      break;
    }
  }
  if (!chosen) {
    Result<std::optional<ui::Monitor>> fallback = window->primary_monitor();
    if (!fallback || !*fallback) return;
    chosen = **fallback;
  }
  double s = chosen->scale_factor;
  ui::LogicalSize panel_extent = panel_size(*window);

  Result<std::shared_ptr<ui::Panel>> panel = find_panel(app);
  if (!panel) return;

  // The icon rectangle is divided by the chosen monitor's scale factor before placement, so
  // place_at_icon works entirely in points.
  Placement placed = place_at_icon(*chosen, tx / s, ty / s, tw / s, th / s, panel_extent);
  // The top-origin y is flipped against the primary monitor's height before the frame is set.
  set_panel_top_left_immediately(app, *window, (*panel)->as_panel(), placed.top_left.x, primary - placed.top_left.y);
  if (Result<void> pointed = window->set_arrow(placed.arrow); !pointed) {
    log::debug(kLogTarget, "position_panel_at_tray_icon: cannot point the arrow: " + pointed.error());
  }
}

void set_panel_frame_top_left(appkit::NativeWindow& panel, double x, double y) {
  panel.setFrameTopLeftPoint(x, y);
}

// On the main thread the frame moves at once. From any other thread the move is posted and this
// call blocks until it has run.
void set_panel_top_left_immediately(App& app, ui::Window& window, std::shared_ptr<appkit::NativeWindow> panel,
                                    double x, double y) {
  if (app.is_main_thread()) {
    set_panel_frame_top_left(*panel, x, y);
    return;
  }
  auto sender = std::make_shared<std::promise<void>>();
  std::future<void> receiver = sender->get_future();
  // A task released unrun drops the last sender, which closes the channel without a signal.
  Result<void> posted = window.run_on_main_thread([sender, panel = std::move(panel), x, y] {
    set_panel_frame_top_left(*panel, x, y);
    sender->set_value();
  });
  // After this reset the posted task holds the only reference to the promise.
  sender.reset();
  if (!posted) {
    log::warn(kLogTarget, "Failed to position panel on main thread: " + posted.error());
    return;
  }
  try {
    // Blocks until the main thread has moved the frame. A task released unrun leaves the future
    // broken, which get() reports as future_error and which is logged here.
    receiver.get();
  } catch (const std::future_error&) {
    log::warn(kLogTarget, "Failed waiting for panel position on main thread");
  }
}

}  // namespace tavlin_desktop_lib::panel
