# The account client and the device login speak HTTPS through the shell's client.
target_link_libraries(tavlin_desktop_lib PUBLIC tavlin_shell_http)

# Their tests script the stand-in account service (defined later, under tests/).
function(_tavlin_tunnel_test_links)
  if(TARGET test_tunnel)
    target_link_libraries(test_tunnel PRIVATE tavlin_stand_in_service_lib)
    add_dependencies(test_tunnel tavlin_stand_in_service)
  endif()
endfunction()
cmake_language(DEFER CALL _tavlin_tunnel_test_links)
