#include "shell_choice.hpp"

#include <glib.h>

#include "tavlin_shell/gtk/backend.hpp"

namespace tavlin_desktop {

// GTK on the session's display; without one the backend cannot start and neither can we.
tavlin_base::Result<std::unique_ptr<tavlin_shell::Backend>> choose_shell(const tavlin_desktop_lib::AppContext& context) {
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
  if (!backend) return tavlin_base::fail(backend.error());
  return std::unique_ptr<tavlin_shell::Backend>(std::move(*backend));
}

}  // namespace tavlin_desktop
