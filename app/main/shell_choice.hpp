#pragma once
#include "startup/run.hpp"

namespace tavlin_desktop {

// The one place where a run's backend is chosen: GTK, failing when it cannot open a display.
// Main thread, once.
tavlin_base::Result<std::unique_ptr<tavlin_shell::Backend>> choose_shell(const tavlin_desktop_lib::AppContext& context);

}  // namespace tavlin_desktop
