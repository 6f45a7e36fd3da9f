# The tray, the panel and the panel commands reach the desktop through the shell's UI
# interfaces; the tray reads and writes the log level through the store facility and answers a
# later launch of the application; the panel reads the configured window width.
target_link_libraries(tavlin_desktop_lib PUBLIC tavlin_shell_ui tavlin_shell_platform tavlin_shell_instance
  tavlin_app_config)
