#pragma once
// Restarting into an installed update: the same executable path and arguments, a new image.
#include <filesystem>
#include <string>
#include <vector>

#include "tavlin_base/result.hpp"

namespace tavlin_shell::updater {

struct ProcessImage {
  std::filesystem::path executable;  // absolute path of the executable file
  std::vector<std::string> arguments;  // argv, the program name first
};

// Reads /proc/self/exe and /proc/self/cmdline. Call it at start: once an update has replaced the
// application directory, /proc/self/exe names the old, removed file.
tavlin_base::Result<ProcessImage> current_process_image();

// Replaces the process with `image` (execv); whatever sits at the path now runs. Any thread.
// Before the exec it ends and reaps every child process (a leader of its own group with its
// group) and marks every descriptor above 2 close-on-exec: the new image inherits neither.
// Returns only when the exec failed, with the reason; when the executable cannot be run, before
// anything is ended.
tavlin_base::Error restart(const ProcessImage& image);

}  // namespace tavlin_shell::updater
