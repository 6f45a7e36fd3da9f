#include "shell_choice.hpp"

#include <cstdlib>
#include <iostream>

#include "tavlin_shell/headless.hpp"
#include "tavlin_shell/platform/headless.hpp"
#include "tavlin_shell/ui/headless.hpp"
#ifdef TAVLIN_HAVE_GTK
#include <glib.h>

#include "tavlin_shell/gtk/backend.hpp"
#endif

namespace tavlin_desktop {
#ifdef TAVLIN_HAVE_GTK
namespace {

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && x11[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

}  // namespace
#endif

// GTK on a display (X11, XWayland on a Wayland session); without one the same event loop and
// commands run headless, on a screen that only records what it would show.
tavlin_desktop_lib::Shell choose_shell(const tavlin_desktop_lib::AppContext& context) {
#ifdef TAVLIN_HAVE_GTK
  if (has_display()) {
    // The windows' class, whether started from the menu or at login: the desktop entry's
    // StartupWMClass.
    g_set_prgname(context.config.identifier.c_str());
    tavlin_shell::gtk::Options options;
    options.assets = context.assets.get();
    for (const auto& window : context.config.windows) {
      options.windows.push_back({window.label, window.title, window.width, window.height, window.resizable,
                                 window.decorations, window.transparent, window.visible, window.url});
    }
    auto backend = tavlin_shell::gtk::GtkBackend::create(std::move(options));
    if (backend) {
      auto platform = (*backend)->make_platform();
      tavlin_desktop_lib::Desktop desktop{(*backend)->make_windows(), (*backend)->make_tray(),
                                          (*backend)->make_clipboard()};
      return {std::move(*backend), std::move(platform), std::move(desktop)};
    }
    std::cerr << backend.error() << ": running without a screen" << std::endl;
  }
#endif
  std::vector<std::string> windows;
  for (const auto& window : context.config.windows) windows.push_back(window.label);
  namespace screen = tavlin_shell::ui::headless;
  auto shown = std::make_shared<screen::Screen>();
  return {std::make_unique<tavlin_shell::headless::HeadlessBackend>(tavlin_shell::headless::Observers{}),
          std::make_unique<tavlin_shell::platform::HeadlessPlatform>(tavlin_shell::platform::HeadlessObservers{},
                                                                      std::move(windows)),
          {screen::make_windows(shown), screen::make_tray(shown), screen::make_clipboard(shown)}};
}

}  // namespace tavlin_desktop
