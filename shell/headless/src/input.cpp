// What a user does on the recording screen: clicks on the tray icon, menu choices, a window that
// stops being key, and mouse events. Each runs the application's handlers on the calling (main)
// thread, outside the screen's lock.
#include "screen.hpp"

namespace tavlin_shell::ui::headless {
namespace {

// The icon's handler that `member` names, copied under the lock; empty when there is none.
template <class Handler>
Handler icon_handler(Screen::Shared& shared, std::string_view icon_id, Handler TrayIconSpec::*member) {
  std::lock_guard lock(shared.mutex);
  auto found = shared.icon_handlers.find(icon_id);
  return found == shared.icon_handlers.end() ? Handler{} : found->second.*member;
}

// The window object of `label`, held past the lock; `change` applies to its state under it.
std::shared_ptr<appkit::NativeWindow> native_window(Screen::Shared& shared, std::string_view label,
                                                    const std::function<void(WindowState&)>& change = {}) {
  std::lock_guard lock(shared.mutex);
  auto found = shared.natives.find(label);
  if (found == shared.natives.end()) return nullptr;
  if (change) change(shared.windows.find(label)->second);
  return found->second;
}

}  // namespace

bool Screen::click_tray(std::string_view icon_id, const TrayIconEvent& event) {
  auto handler = icon_handler(*shared_, icon_id, &TrayIconSpec::on_icon_event);
  if (!handler) return false;
  handler(event);
  return true;
}
bool Screen::choose_menu_item(std::string_view icon_id, const std::string& item_id) {
  auto handler = icon_handler(*shared_, icon_id, &TrayIconSpec::on_menu_event);
  if (!handler) return false;
  handler(MenuEvent{item_id});
  return true;
}
bool Screen::resign_key(std::string_view label) {
  auto native = native_window(*shared_, label, [](WindowState& state) { state.key = false; });
  if (!native) return false;
  appkit::send_resign_key(*native);
  return true;
}
bool Screen::mouse_event(std::string_view label, const appkit::MouseEvent& event) {
  auto native = native_window(*shared_, label);
  if (!native) return false;
  appkit::send_mouse_event(*native, event);
  return true;
}

}  // namespace tavlin_shell::ui::headless
