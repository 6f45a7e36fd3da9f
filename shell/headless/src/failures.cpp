// Failures a test makes the recording screen report: of the monitor queries, of the tray icon's
// place, of each step of building the tray, and of the clipboard. (A window's own failures are
// fields of its WindowState.)
#include "screen.hpp"

namespace tavlin_shell::ui::headless {

void Screen::set_monitors_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitors_error = std::move(text);
}
void Screen::set_primary_monitor_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->primary_error = std::move(text);
}
void Screen::set_tray_rect_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->tray_rect_error = std::move(text);
}
void Screen::set_tray_failure(TrayStep step, std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  if (text) {
    shared_->tray_failures[step] = std::move(*text);
  } else {
    shared_->tray_failures.erase(step);
  }
}
void Screen::set_clipboard_error(std::optional<std::string> text) {
  std::lock_guard lock(shared_->mutex);
  shared_->clipboard_error = std::move(text);
}

}  // namespace tavlin_shell::ui::headless
