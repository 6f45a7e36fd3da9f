/*
 * Parses the launcher's command line with GLib's option parser before any display is opened. It
 * answers --version itself and refuses unknown options or extra arguments with status 2.
 */
#include "command_line.hpp"

#include <glib.h>

#include <iostream>
#include <memory>
#include <string>

#include "startup/application.hpp"
#include "tavlin_shell/glib.hpp"

namespace tavlin_desktop {
namespace {

constexpr int kUsageStatus = 2;

// The fallback name is used only when no program name has been set. The message ends with a usage
// line and a pointer to --help.
int refuse(const std::string& reason) {
  const char* program = g_get_prgname() != nullptr ? g_get_prgname() : "tavlin-desktop";
  std::cerr << program << ": " << reason << "\nUsage: " << program << " [OPTION...]\nTry \"" << program
            << " --help\" for more information." << std::endl;
  return kUsageStatus;
}

}  // namespace

std::optional<int> read_command_line(int argc, char** argv) {
  gboolean version = FALSE;
  // The all-null entry ends the table, as GLib requires.
  const GOptionEntry entries[] = {
      {"version", 'V', G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  tavlin_shell::GUniquePtr<GOptionContext> context(g_option_context_new(nullptr));
  g_option_context_set_summary(context.get(),
                               "Puts the Tavlin icon into the desktop's tray; its panel opens tunnels to\n"
                               "local services through the Tavlin command-line client. Without an option\n"
                               "it starts on the session's display.");
  g_option_context_add_main_entries(context.get(), entries, nullptr);
  tavlin_shell::GUniqueOutPtr<GError> error;
  // --help and --help-all are answered here: printed on standard output, then exit(0).
  bool parsed = g_option_context_parse(context.get(), &argc, &argv, error.out()) != FALSE;
  if (!parsed) return refuse(error->message);
  // Parsing removes recognised options from argv, so anything left beyond argv[0] is an argument
  // the launcher does not take.
  if (argc > 1) return refuse(std::string("unexpected argument ") + argv[1]);
  if (version) {
    // The name and version come from app_info, not from anything on the command line.
    tavlin_shell::AppInfo info = tavlin_desktop_lib::app_info();
    std::cout << info.name << ' ' << info.version << std::endl;
    return 0;
  }
  // An empty answer tells main to start the application.
  return std::nullopt;
}

}  // namespace tavlin_desktop
