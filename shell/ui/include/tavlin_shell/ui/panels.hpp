#pragma once
// The native panel facility: windows turned into panels, kept by window label.
//
// Threads: Panels may be used from any thread (its map is locked); the Panel operations send
// panel-layer messages and so run on the main thread only.
// Ownership: the registry holds one shared reference to each panel until it is removed; every
// lookup hands the caller another.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavlin_shell/facility.hpp"
#include "tavlin_base/result.hpp"
#include "tavlin_shell/ui/appkit.hpp"
#include "tavlin_shell/ui/windows.hpp"

namespace tavlin_shell::ui {

// A panel made from a window; the application's wrapper implements it. Down-cast with
// std::dynamic_pointer_cast to reach the wrapper's own type.
class Panel {
 public:
  virtual ~Panel() = default;

  virtual void show() = 0;
  virtual void hide() = 0;
  // Turns the panel back into a plain window and drops it from the registry; nothing when the
  // registry no longer kept it.
  virtual std::shared_ptr<Window> to_window() = 0;
  virtual std::shared_ptr<appkit::NativeWindow> as_panel() const = 0;
  virtual const std::string& label() const = 0;
  virtual void set_event_handler(std::shared_ptr<appkit::WindowDelegate> handler) = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_floating_panel() const = 0;
  virtual bool becomes_key_only_if_needed() const = 0;
  virtual bool can_become_key_window() const = 0;
  virtual bool can_become_main_window() const = 0;
  virtual bool hides_on_deactivate() const = 0;
  virtual void make_key_window() = 0;
  virtual void make_main_window() = 0;
  virtual void resign_key_window() = 0;
  virtual void make_key_and_order_front() = 0;
  virtual void order_front_regardless() = 0;
  virtual void show_and_make_key() = 0;
  virtual void set_level(std::int64_t level) = 0;
  virtual void set_floating_panel(bool value) = 0;
  virtual void set_becomes_key_only_if_needed(bool value) = 0;
  virtual void set_hides_on_deactivate(bool value) = 0;
  virtual void set_works_when_modal(bool value) = 0;
  virtual void set_alpha_value(double value) = 0;
  virtual void set_released_when_closed(bool value) = 0;
  virtual void set_content_size(double width, double height) = 0;
  virtual void set_has_shadow(bool value) = 0;
  virtual void set_opaque(bool value) = 0;
  virtual void set_accepts_mouse_moved_events(bool value) = 0;
  virtual void set_ignores_mouse_events(bool value) = 0;
  virtual void set_movable_by_window_background(bool value) = 0;
  virtual void set_collection_behavior(std::uint64_t behavior) = 0;
  virtual std::shared_ptr<appkit::NativeView> content_view() = 0;
  virtual void resign_main_window() = 0;
  virtual void set_style_mask(std::uint64_t mask) = 0;
  virtual void make_first_responder(std::shared_ptr<appkit::NativeView> view) = 0;
  virtual void set_corner_radius(double radius) = 0;
  virtual void set_transparent(bool transparent) = 0;
};

// The registry. Not backend-specific: both backends register this class itself.
class Panels : public Facility {
 public:
  using FromWindow =
      std::function<tavlin_base::Result<std::shared_ptr<Panel>>(std::shared_ptr<Window> window, std::string label)>;

  // Main thread: makes the panel with `from_window` and keeps it under the window's label
  // (replacing one kept there). The construction's failure is answered unchanged.
  tavlin_base::Result<std::shared_ptr<Panel>> convert(std::shared_ptr<Window> window, const FromWindow& from_window);
  // Fails with "panel not found: LABEL".
  tavlin_base::Result<std::shared_ptr<Panel>> get(std::string_view label) const;
  // The panel that was kept, or null.
  std::shared_ptr<Panel> remove(std::string_view label);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Panel>, std::less<>> panels_;
};

}  // namespace tavlin_shell::ui
