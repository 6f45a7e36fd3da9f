#include "shell_choice.hpp"
#include "tavlin_shell/embedded_page.hpp"

int main() { tavlin_desktop_lib::run(tavlin_shell::assets::embedded_page(), tavlin_desktop::choose_shell); }
