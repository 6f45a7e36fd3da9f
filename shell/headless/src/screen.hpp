#pragma once
// Inside the recording screen: the state its parts share, under one lock, and the objects the
// headless backend makes on it. Each part of the screen lives in a file of its own: monitors.cpp
// (the screen as it starts, its monitors), windows.cpp (windows and the Windows facility),
// native_window.cpp (the panel layer's window objects), tray.cpp, clipboard.cpp, failures.cpp
// (failures a test makes the screen report) and input.cpp (what a user does on it).
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlin_shell/app.hpp"
#include "tavlin_shell/ui/headless.hpp"

namespace tavlin_shell::ui::headless {

struct Screen::Shared {
  mutable std::mutex mutex;
  std::vector<Monitor> monitors;
  std::optional<std::size_t> primary;
  std::optional<std::string> monitors_error;
  std::optional<std::string> primary_error;
  std::map<std::string, WindowState, std::less<>> windows;
  // The window objects outlive their windows' removal while someone holds them.
  std::map<std::string, std::shared_ptr<appkit::NativeWindow>, std::less<>> natives;

  std::map<std::string, TrayIconState, std::less<>> icons;
  std::map<std::string, TrayIconSpec, std::less<>> icon_handlers;
  std::optional<Rect> tray_rect;
  std::optional<std::string> tray_rect_error;
  std::map<TrayStep, std::string> tray_failures;

  std::optional<std::string> clipboard;
  std::optional<std::string> clipboard_error;

  App* app = nullptr;  // set when the Windows facility starts

  // Records a message on `label`'s window (if it still exists) and applies `change`.
  void record(const std::string& label, std::string message,
              const std::function<void(WindowState&)>& change = {}) {
    std::lock_guard lock(mutex);
    auto found = windows.find(label);
    if (found == windows.end()) return;
    found->second.messages.push_back(std::move(message));
    if (change) change(found->second);
  }
  template <class T>
  T read(const std::string& label, T fallback, const std::function<T(const WindowState&)>& get) const {
    std::lock_guard lock(mutex);
    auto found = windows.find(label);
    return found == windows.end() ? fallback : get(found->second);
  }
  std::optional<std::string> failure(TrayStep step) const { return copy_of(tray_failures, step); }
  // A copy of the entry `key` of one of the maps above, taken under the lock.
  template <class Map, class Key>
  std::optional<typename Map::mapped_type> copy_of(const Map& map, const Key& key) const {
    std::lock_guard lock(mutex);
    auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
  }
};

// The window object of the window `label`; it records into and answers from that window's state.
std::shared_ptr<appkit::NativeWindow> make_native_window(std::shared_ptr<Screen::Shared> shared, std::string label);

std::unique_ptr<Windows> make_windows(std::shared_ptr<Screen::Shared> shared);
std::unique_ptr<Tray> make_tray(std::shared_ptr<Screen::Shared> shared);
std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<Screen::Shared> shared);

}  // namespace tavlin_shell::ui::headless
