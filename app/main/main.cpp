/*
 * Handles the command line, then runs the application with the embedded page and the shell
 * chooser.
 */
#include "command_line.hpp"
#include "shell_choice.hpp"
#include "tavlin_shell/embedded_page.hpp"

int main(int argc, char** argv) {
  if (auto status = tavlin_desktop::read_command_line(argc, argv)) return *status;
  tavlin_desktop_lib::run(tavlin_shell::assets::embedded_page(), tavlin_desktop::choose_shell);
}
