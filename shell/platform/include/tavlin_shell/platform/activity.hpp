#pragma once
// Process activities: what a process declares so that the system does not slow it down while it
// has no visible window (App Nap on macOS). Linux throttles no background process, so beginning
// one only records it; an activity is never ended and lives until the process ends.
//
// Threads: any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace tavlin_shell::platform {

// NSActivityUserInitiatedAllowingIdleSystemSleep: user-initiated, idle system sleep allowed.
inline constexpr std::uint64_t kUserInitiatedAllowingIdleSystemSleep = 0x00EFFFFF;

struct Activity {
  std::uint64_t options = 0;
  std::string reason;
};

// Begins an activity; the record stays for the rest of the process.
const Activity& begin_activity(std::uint64_t options, std::string reason);

// Every activity begun so far, in order.
std::vector<Activity> activities();

}  // namespace tavlin_shell::platform
