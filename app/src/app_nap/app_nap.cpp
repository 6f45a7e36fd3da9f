/*
 * Begins a long-lived platform activity once per process so the system does not throttle the
 * process, and logs that it did.
 */
#include "app_nap/app_nap.hpp"

#include <mutex>

#include "tavlin_shell/log.hpp"
#include "tavlin_shell/platform/activity.hpp"

namespace tavlin_desktop_lib::app_nap {

void disable_app_nap() {
  static std::once_flag once;
  // call_once runs the body a single time, but if the body threw, a later call would run it again.
  std::call_once(once, [] {
    tavlin_shell::platform::begin_activity(tavlin_shell::platform::kUserInitiatedAllowingIdleSystemSleep,
                                           "Tavlin tunnel + status monitoring");
    tavlin_shell::log::info("tavlin_desktop_lib::app_nap", "App Nap disabled via NSProcessInfo background activity");
  });
}

}  // namespace tavlin_desktop_lib::app_nap
