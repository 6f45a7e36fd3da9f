#pragma once
// Keeps the web view of the window `main` from suspending or throttling the page while the
// window is hidden (the page polls the tunnel state all the time).
#include "tavlin_shell/app.hpp"

namespace tavlin_desktop_lib::webkit_config {

// Sets the inactive scheduling policy of the web view of window `main` to none. Reports nothing
// to the caller; a missing window or a refused request is logged as a warning. Main thread.
void disable_webview_suspension(tavlin_shell::App& app);

}  // namespace tavlin_desktop_lib::webkit_config
