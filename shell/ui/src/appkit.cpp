/*
 * Keeps one process-wide set of runtime class names behind a mutex, and routes two platform
 * callbacks. A resign-key notice reaches the delegate only when it answers windowDidResignKey:,
 * and a mouse event reaches only the window's runtime class. The set starts with four built-in
 * names, so registering any of those fails like a duplicate.
 */
#include "tavlin_shell/ui/appkit.hpp"

#include <mutex>
#include <set>

namespace tavlin_shell::ui::appkit {
namespace {

struct ClassNames {
  std::mutex mutex;
  std::set<std::string, std::less<>> names{"NSObject", "NSWindow", "NSPanel", "NSView"};
};

ClassNames& class_names() {
  static ClassNames instance;
  return instance;
}

}  // namespace

std::string_view selector_of(MouseKind kind) {
  switch (kind) {
    case MouseKind::Entered: return "mouseEntered:";
    case MouseKind::Exited: return "mouseExited:";
    case MouseKind::Moved: return "mouseMoved:";
    case MouseKind::CursorUpdate: return "cursorUpdate:";
  }
  // Reached only for a value outside the four enumerators; such a value is treated as a move.
  return "mouseMoved:";
}

tavlin_base::Result<void> register_class_name(std::string name) {
  auto& names = class_names();
  std::lock_guard lock(names.mutex);
  // Checking and inserting under one lock means two threads racing for the same name cannot both
  // succeed.
  if (names.names.contains(name)) return tavlin_base::fail("class " + name + " already exists");
  names.names.insert(std::move(name));
  return {};
}

bool class_name_registered(std::string_view name) {
  auto& names = class_names();
  std::lock_guard lock(names.mutex);
  return names.names.contains(name);
}

void send_resign_key(NativeWindow& window) {
  std::shared_ptr<WindowDelegate> delegate = window.delegate();
  if (delegate && delegate->respondsToSelector("windowDidResignKey:")) {
    delegate->windowDidResignKey(Notification{"NSWindowDidResignKeyNotification"});
  }
}

void send_mouse_event(NativeWindow& window, const MouseEvent& event) {
  // A window with no runtime class set drops the event.
  if (std::shared_ptr<const WindowClass> cls = window.windowClass()) cls->mouseEvent(window, event);
}

}  // namespace tavlin_shell::ui::appkit
