# The process-activity and web-view-preference layers, the facilities and the page's facility
# commands (shell/platform), and the configuration for start-up.
target_link_libraries(tavlin_desktop_lib PUBLIC tavlin_shell_platform tavlin_app_config)
