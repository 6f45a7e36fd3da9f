#include "shell_choice.hpp"

#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/platform/headless.hpp"

namespace tavlin_desktop {

// Every run is headless until the GTK backend exists: the same event loop and commands with no
// screen.
tavlin_desktop_lib::Shell choose_shell(const tavlin_desktop_lib::AppContext& context) {
  std::vector<std::string> windows;
  for (const auto& window : context.config.windows) windows.push_back(window.label);
  return {std::make_unique<tavlin_shell::headless::HeadlessBackend>(tavlin_shell::headless::Observers{}),
          std::make_unique<tavlin_shell::platform::HeadlessPlatform>(tavlin_shell::platform::HeadlessObservers{},
                                                                      std::move(windows))};
}

}  // namespace tavlin_desktop
