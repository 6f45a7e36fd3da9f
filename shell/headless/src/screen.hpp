#pragma once
// Inside the headless backend: the facilities it makes on a screen's shared state.
#include <memory>

#include "tavlin_shell/ui/headless.hpp"

namespace tavlin_shell::ui::headless {

std::unique_ptr<Windows> make_windows(std::shared_ptr<Screen::Shared> shared);
std::unique_ptr<Tray> make_tray(std::shared_ptr<Screen::Shared> shared);
std::unique_ptr<Clipboard> make_clipboard(std::shared_ptr<Screen::Shared> shared);

}  // namespace tavlin_shell::ui::headless
