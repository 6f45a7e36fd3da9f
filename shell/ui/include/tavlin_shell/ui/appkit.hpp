#pragma once
// The panel layer: the window object behind a shell window, answering AppKit's messages by their
// names. The GTK backend maps each message to its GTK equivalent (setLevel: 25 -> keep above,
// setFrameTopLeftPoint: from bottom-left-origin coordinates to the screen's, focus-out -> the
// delegate's windowDidResignKey:, ...); the headless backend records them.
//
// Threads: every member runs on the main thread only.
// Ownership: objects are shared (AppKit's retain/release becomes std::shared_ptr).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_base/result.hpp"

namespace tavlin_shell::ui::appkit {

// NSView, as far as the panel uses it.
class NativeView {
 public:
  virtual ~NativeView() = default;
  virtual std::vector<std::shared_ptr<NativeView>> subviews() = 0;
  virtual void setAutoresizingMask(std::uint64_t mask) = 0;
  virtual void setWantsLayer(bool wants) = 0;
  // [[view layer] setCornerRadius:]
  virtual void setLayerCornerRadius(double radius) = 0;
};

enum class MouseKind { Entered, Exited, Moved, CursorUpdate };
// "mouseEntered:", "mouseExited:", "mouseMoved:", "cursorUpdate:".
std::string_view selector_of(MouseKind kind);

// NSEvent of the four mouse selectors; the location is in the window's own points.
struct MouseEvent {
  MouseKind kind = MouseKind::Moved;
  double x = 0;
  double y = 0;
};

// NSNotification.
struct Notification {
  std::string name;  // "NSWindowDidResignKeyNotification"
};

// NSWindowDelegate. A window sends a delegate only the selectors it responds to.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  virtual bool respondsToSelector(std::string_view selector) const = 0;
  virtual void windowDidResignKey(const Notification& notification) = 0;
  // mouseEntered:, mouseExited:, mouseMoved:, cursorUpdate: by event.kind.
  virtual void mouseEvent(const MouseEvent& event) = 0;
};

class NativeWindow;

// A class defined at run time and put on a window object in place of its own (object_setClass).
// A window without one behaves as a plain NSWindow.
class WindowClass {
 public:
  virtual ~WindowClass() = default;
  virtual std::string_view name() const = 0;
  virtual bool canBecomeKeyWindow(const NativeWindow& self) const = 0;
  virtual bool isFloatingPanel(const NativeWindow& self) const = 0;
  // The four mouse selectors.
  virtual void mouseEvent(NativeWindow& self, const MouseEvent& event) const = 0;
};

// The process's runtime class names: registering a taken name fails ("class NAME already
// exists"), so no two classes of one name exist. Any thread.
tavlin_base::Result<void> register_class_name(std::string name);
bool class_name_registered(std::string_view name);

enum class Color { Clear, WindowBackground };  // NSColor clearColor / windowBackgroundColor

// AppKit's bit values, as the panel sends them and the backends read them.
// NSAutoresizingMaskOptions
inline constexpr std::uint64_t kViewWidthSizable = 2;
inline constexpr std::uint64_t kViewHeightSizable = 16;
// NSWindowStyleMask
inline constexpr std::uint64_t kWindowStyleMaskTitled = 1;
inline constexpr std::uint64_t kWindowStyleMaskNonactivatingPanel = 128;
// NSWindowCollectionBehavior
inline constexpr std::uint64_t kCollectionBehaviorCanJoinAllSpaces = 1;
inline constexpr std::uint64_t kCollectionBehaviorMoveToActiveSpace = 2;
inline constexpr std::uint64_t kCollectionBehaviorFullScreenAuxiliary = 256;
// NSStatusWindowLevel
inline constexpr std::int64_t kStatusWindowLevel = 25;

// NSWindow / NSPanel. Class-dependent answers (canBecomeKeyWindow, isFloatingPanel, the mouse
// selectors) go to windowClass() when one is set.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  virtual std::shared_ptr<const WindowClass> windowClass() const = 0;  // object_getClass
  virtual void setWindowClass(std::shared_ptr<const WindowClass> cls) = 0;  // object_setClass

  virtual void orderFrontRegardless() = 0;
  virtual void orderOut() = 0;  // orderOut: nil
  virtual void makeKeyWindow() = 0;
  virtual void makeMainWindow() = 0;
  virtual void resignKeyWindow() = 0;
  virtual void resignMainWindow() = 0;
  virtual void makeKeyAndOrderFront() = 0;  // makeKeyAndOrderFront: nil
  virtual std::shared_ptr<NativeView> contentView() = 0;
  virtual void makeFirstResponder(std::shared_ptr<NativeView> view) = 0;  // null: nil

  virtual bool isVisible() const = 0;
  virtual bool isFloatingPanel() const = 0;
  virtual bool becomesKeyOnlyIfNeeded() const = 0;
  virtual bool canBecomeKeyWindow() const = 0;
  virtual bool canBecomeMainWindow() const = 0;
  virtual bool hidesOnDeactivate() const = 0;

  virtual void setLevel(std::int64_t level) = 0;
  virtual void setFloatingPanel(bool floating) = 0;
  virtual void setBecomesKeyOnlyIfNeeded(bool value) = 0;
  virtual void setHidesOnDeactivate(bool value) = 0;
  virtual void setWorksWhenModal(bool value) = 0;
  virtual void setAlphaValue(double alpha) = 0;
  virtual void setReleasedWhenClosed(bool value) = 0;
  virtual void setContentSize(double width, double height) = 0;
  virtual void setHasShadow(bool value) = 0;
  virtual void setOpaque(bool value) = 0;
  virtual void setAcceptsMouseMovedEvents(bool value) = 0;
  virtual void setIgnoresMouseEvents(bool value) = 0;
  virtual void setMovableByWindowBackground(bool value) = 0;
  virtual void setCollectionBehavior(std::uint64_t behavior) = 0;
  virtual void setStyleMask(std::uint64_t mask) = 0;  // replaces the whole mask
  virtual void setBackgroundColor(Color color) = 0;
  // AppKit screen coordinates: origin at the bottom-left of the primary monitor, y upward.
  virtual void setFrameTopLeftPoint(double x, double y) = 0;

  virtual std::shared_ptr<WindowDelegate> delegate() const = 0;
  virtual void setDelegate(std::shared_ptr<WindowDelegate> delegate) = 0;  // null: nil
};

// What the platform calls when the window stops being key: the delegate's windowDidResignKey:
// if it responds to it.
void send_resign_key(NativeWindow& window);
// What the platform calls for the four mouse events: the window's class handles them; a plain
// window drops them.
void send_mouse_event(NativeWindow& window, const MouseEvent& event);

}  // namespace tavlin_shell::ui::appkit
