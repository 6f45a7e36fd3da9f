// The recording screen as it starts (one primary monitor "headless" of 1920 x 1080 at scale 1 and
// the hidden window `main`) and the monitors a test lays out instead.
#include "screen.hpp"

namespace tavlin_shell::ui::headless {

Screen::Screen() : shared_(std::make_shared<Shared>()) {
  PhysicalRect whole{{0, 0}, {1920, 1080}};
  shared_->monitors.push_back(Monitor{"headless", whole, whole, 1.0});
  shared_->primary = 0;
  add_window("main");
}

void Screen::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary_index) {
  std::lock_guard lock(shared_->mutex);
  shared_->monitors = std::move(monitors);
  shared_->primary = primary_index;
}

}  // namespace tavlin_shell::ui::headless
