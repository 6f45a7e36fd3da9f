/*
 * Keeps panels by label in a map guarded by one mutex. convert builds the panel before taking the
 * lock and stores it afterwards.
 */
#include "tavlin_shell/ui/panels.hpp"

namespace tavlin_shell::ui {

tavlin_base::Result<std::shared_ptr<Panel>> Panels::convert(std::shared_ptr<Window> window,
                                               const FromWindow& from_window) {
  std::string label = window->label();
  // The label is copied first because the window is moved into from_window. The construction runs
  // without the lock held.
  tavlin_base::Result<std::shared_ptr<Panel>> made = from_window(std::move(window), label);
  if (!made) return made;
  std::lock_guard lock(mutex_);
  // A panel already kept under this label is replaced, and the registry drops its reference to it.
  panels_[label] = *made;
  return made;
}

tavlin_base::Result<std::shared_ptr<Panel>> Panels::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = panels_.find(label);
  if (found == panels_.end()) return tavlin_base::fail("panel not found: " + std::string(label));
  return found->second;
}

std::shared_ptr<Panel> Panels::remove(std::string_view label) {
  std::shared_ptr<Panel> removed;
  std::lock_guard lock(mutex_);
  auto found = panels_.find(label);
  if (found == panels_.end()) return removed;
  // The reference is moved out before the erase, so it passes to the caller.
  removed = std::move(found->second);
  panels_.erase(found);
  return removed;
}

}  // namespace tavlin_shell::ui
