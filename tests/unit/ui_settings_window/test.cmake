# Widget tests: the UI library, a QApplication, and a place for the screenshots the window test writes.
target_link_libraries(${target} PRIVATE AppUi)
target_compile_definitions(${target} PRIVATE ZELVO_TEST_WIDGETS
  ZELVO_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
