# The start-up with its window: the UI library and a QApplication.
target_link_libraries(${target} PRIVATE AppUi)
target_compile_definitions(${target} PRIVATE ZELVO_TEST_WIDGETS)
