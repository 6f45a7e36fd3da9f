# Without a display the start-up runs on the recording screen, so whatever chooses the shell
# (the executable, the desktop probe, the harness, the start-up tests) can reach it.
target_link_libraries(tavlin_desktop_lib PUBLIC tavlin_shell_ui_headless)
