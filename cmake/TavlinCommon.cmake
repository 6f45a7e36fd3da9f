# Our presets and CI turn warnings into errors; a consumer's build with another compiler does not
# fail on a warning it did not choose.
option(TAVLIN_WERROR "Treat warnings in this project's own code as errors" OFF)

# Warnings on our own code only; third-party headers are included as system headers.
# Prefix for a test that needs a session bus of its own (in place of `dbus-run-session --`).
set(TAVLIN_IN_SESSION ${PROJECT_SOURCE_DIR}/tests/support/in_session.sh)

function(tavlin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TAVLIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror -Wno-error=deprecated-declarations)
  endif()
  # GCC cannot instrument the fences that Asio uses and says so on every file.
  if(TAVLIN_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()

# What Debian's and Fedora's package builds give every executable (dpkg-buildflags with
# hardening=+all): stack protector and clash protection, fortified libc calls, control-flow
# protection, read-only relocations bound at start, position-independent executables.
option(TAVLIN_HARDEN "Build with the distributions' hardening flags" OFF)
if(TAVLIN_HARDEN)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
  add_compile_definitions(_FORTIFY_SOURCE=2)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|amd64|i.86")
    add_compile_options(-fcf-protection)
  endif()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

if(TAVLIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TAVLIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TAVLIN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TAVLIN_SANITIZE must be empty, 'address' or 'thread'")
endif()

# tavlin_test(NAME SOURCES... LIBS ... [LABELS label]): one GoogleTest executable, its cases
# registered one by one so CTest runs them in parallel.
function(tavlin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  tavlin_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Discovery passes the properties through a command line that cannot carry a list, so a test
  # gets one label: its own (tsan, ...) or "unit".
  set(label unit)
  if(T_LABELS)
    list(GET T_LABELS 0 label)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()
