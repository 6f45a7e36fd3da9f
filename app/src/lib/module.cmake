# The start-up tests run the executable itself without a display.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tavlin_start_up_test_links)
function(tavlin_start_up_test_links)
  if(TARGET test_lib AND TARGET tavlin_desktop)
    add_dependencies(test_lib tavlin_desktop)
    target_compile_definitions(test_lib PRIVATE TAVLIN_HAVE_EXECUTABLE=1)
  endif()
endfunction()
