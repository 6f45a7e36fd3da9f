#pragma once
// The shell's windows by label (the web-view window `main`), and the monitors they see.
//
// Threads: main thread only, except Window::run_on_main_thread (any thread).
// Ownership: the Windows facility owns its windows; lookups hand out shared references that stay
// valid (operations on a closed window fail) for as long as the caller keeps them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlin_shell/facility.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/ui/appkit.hpp"
#include "tavlin_shell/ui/geometry.hpp"

namespace tavlin_shell::ui {

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // Inner size in logical points.
  virtual tavlin_base::Result<void> set_size(LogicalSize size) = 0;
  // The frame's size in physical pixels.
  virtual tavlin_base::Result<PhysicalSize> outer_size() const = 0;
  virtual tavlin_base::Result<PhysicalPosition> outer_position() const = 0;
  virtual tavlin_base::Result<double> scale_factor() const = 0;
  // Points per CSS pixel of the page: the web view enlarges its page with the font resolution.
  virtual tavlin_base::Result<double> page_scale() const = 0;
  virtual tavlin_base::Result<bool> is_visible() const = 0;
  // Points the window's arrow: the page draws it, and a window on a screen without a compositor
  // is cut to the page's card and its arrow.
  virtual tavlin_base::Result<void> set_arrow(Arrow arrow) = 0;
  // Has assistive technologies read `text` out once, while the window is shown.
  virtual tavlin_base::Result<void> announce(const std::string& text) = 0;

  virtual tavlin_base::Result<std::vector<Monitor>> available_monitors() const = 0;
  // Nothing when the platform names no primary monitor.
  virtual tavlin_base::Result<std::optional<Monitor>> primary_monitor() const = 0;

  // Any thread: queues `task` for the main thread. A failure means the task will never run (it
  // is released unrun).
  virtual tavlin_base::Result<void> run_on_main_thread(std::function<void()> task) = 0;

  // The window object behind this window (the panel layer's NSWindow).
  virtual tavlin_base::Result<std::shared_ptr<appkit::NativeWindow>> native_window() = 0;
};

class Windows : public Facility {
 public:
  // Null when no window has that label.
  virtual std::shared_ptr<Window> get(std::string_view label) = 0;
};

}  // namespace tavlin_shell::ui
