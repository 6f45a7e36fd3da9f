# tavlin_embed_page(TARGET <lib> FUNCTION <name> INPUT <dir> [FALLBACK <dir>] [LOCK <file>])
# Builds the static library <lib> defining tavlin_shell::assets::Table <name>() from the files of
# INPUT (or of FALLBACK while INPUT has no index.html): Brotli streams plus a gperf index.
# LOCK: a file locked shared while INPUT is read, against a page build replacing it meanwhile.
find_program(TAVLIN_GPERF gperf REQUIRED)
find_program(TAVLIN_FLOCK flock)

function(tavlin_embed_page)
  cmake_parse_arguments(E "" "TARGET;FUNCTION;INPUT;FALLBACK;LOCK" "" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET})
  set(gperf_file ${out_dir}/${E_TARGET}.gperf)
  set(cpp_file ${out_dir}/${E_TARGET}.cpp)
  set(args --input ${E_INPUT} --output ${gperf_file} --depfile ${gperf_file}.d
           --function ${E_FUNCTION})
  if(E_FALLBACK)
    list(APPEND args --fallback ${E_FALLBACK})
  endif()
  set(lock)
  if(E_LOCK AND TAVLIN_FLOCK)
    set(lock ${TAVLIN_FLOCK} -s ${E_LOCK})
  endif()
  file(MAKE_DIRECTORY ${out_dir})
  add_custom_command(OUTPUT ${gperf_file}
    COMMAND ${lock} $<TARGET_FILE:tavlin_embed> ${args}
    DEPENDS tavlin_embed
    DEPFILE ${gperf_file}.d
    COMMENT "Compressing the page files for ${E_TARGET}"
    VERBATIM)
  add_custom_command(OUTPUT ${cpp_file}
    COMMAND ${TAVLIN_GPERF} --output-file=${cpp_file} ${gperf_file}
    DEPENDS ${gperf_file}
    COMMENT "Generating the perfect-hash index for ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${cpp_file})
  target_link_libraries(${E_TARGET} PUBLIC tavlin_shell_assets)
  tavlin_warnings(${E_TARGET})
  # gperf's hash ignores the key text when the lengths alone tell the keys apart.
  target_compile_options(${E_TARGET} PRIVATE -Wno-unused-parameter)
endfunction()
