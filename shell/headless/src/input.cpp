// What a user does on the recording screen: clicks on the tray icon, menu choices, a window that
// stops being key, and mouse events. Each runs the application's handlers on the calling (main)
// thread, outside the screen's lock.
#include "screen.hpp"

namespace tavlin_shell::ui::headless {

bool Screen::click_tray(std::string_view icon_id, const TrayIconEvent& event) {
  std::function<void(const TrayIconEvent&)> handler;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->icon_handlers.find(icon_id);
    if (found == shared_->icon_handlers.end()) return false;
    handler = found->second.on_icon_event;
  }
  if (!handler) return false;
  handler(event);
  return true;
}
bool Screen::choose_menu_item(std::string_view icon_id, const std::string& item_id) {
  std::function<void(const MenuEvent&)> handler;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->icon_handlers.find(icon_id);
    if (found == shared_->icon_handlers.end()) return false;
    handler = found->second.on_menu_event;
  }
  if (!handler) return false;
  handler(MenuEvent{item_id});
  return true;
}
bool Screen::resign_key(std::string_view label) {
  std::shared_ptr<appkit::NativeWindow> native;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->natives.find(label);
    if (found == shared_->natives.end()) return false;
    native = found->second;
    shared_->windows.find(label)->second.key = false;
  }
  appkit::send_resign_key(*native);
  return true;
}
bool Screen::mouse_event(std::string_view label, const appkit::MouseEvent& event) {
  std::shared_ptr<appkit::NativeWindow> native;
  {
    std::lock_guard lock(shared_->mutex);
    auto found = shared_->natives.find(label);
    if (found == shared_->natives.end()) return false;
    native = found->second;
  }
  appkit::send_mouse_event(*native, event);
  return true;
}

}  // namespace tavlin_shell::ui::headless
