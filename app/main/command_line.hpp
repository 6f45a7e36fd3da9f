#pragma once
#include <optional>

namespace tavlin_desktop {

// The launcher's options, read before anything needs a display or the session bus. --help prints
// the options and --version the product and version, both on standard output; an unknown option
// or an argument is refused on standard error with a usage line. Answers the status to end with
// at once (0 after --help or --version, 2 when refused), or nothing when the application is to
// start. Main thread, first thing in main().
std::optional<int> read_command_line(int argc, char** argv);

}  // namespace tavlin_desktop
