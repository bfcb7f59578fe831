# The sanitizer runtime options of every test in the sanitizer build. They are set in CTest's own
# environment (a file CTest includes before it runs or discovers any test), so they reach the test
# binaries, GoogleTest's discovery runs, wrapper scripts and the sanitized programs that Python
# tests start as children, with no test having to pass them on.
if(NOT ZELVO_SANITIZE)
  return()
endif()

set(ZELVO_SANITIZER_DIR ${PROJECT_SOURCE_DIR}/tests/support/sanitizers)
set(ZELVO_ASAN_OPTIONS "halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:print_summary=1")
set(ZELVO_UBSAN_OPTIONS "halt_on_error=1:print_stacktrace=1:print_summary=1")
# Leaks are checked; only what system libraries (fontconfig, D-Bus, the X11/xcb stack, …) keep
# until exit is suppressed, by library, never by a frame of ours.
set(ZELVO_LSAN_OPTIONS "suppressions=${ZELVO_SANITIZER_DIR}/lsan.supp:print_suppressions=0")

file(WRITE ${CMAKE_BINARY_DIR}/sanitizer_environment.cmake
  "set(ENV{ASAN_OPTIONS} \"${ZELVO_ASAN_OPTIONS}\")\n"
  "set(ENV{UBSAN_OPTIONS} \"${ZELVO_UBSAN_OPTIONS}\")\n"
  "set(ENV{LSAN_OPTIONS} \"${ZELVO_LSAN_OPTIONS}\")\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_BINARY_DIR}/sanitizer_environment.cmake)
