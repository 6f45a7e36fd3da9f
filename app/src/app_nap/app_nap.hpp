#pragma once
// Keeps the system from slowing the process down while it has no visible window: the client's
// output must be read and the hidden page keeps polling.
namespace tavlin_desktop_lib::app_nap {

// Begins a process-wide user-initiated activity (idle system sleep still allowed) with the reason
// "Tavlin tunnel + status monitoring" and never ends it. Runs once per process: a later call,
// or one concurrent with the first, waits for the first and does nothing. Any thread.
void disable_app_nap();

}  // namespace tavlin_desktop_lib::app_nap
