# Widget tests against the test homeserver: a QApplication.
target_link_libraries(${target} PRIVATE Qt6::Widgets)
target_compile_definitions(${target} PRIVATE ZELVO_TEST_WIDGETS)
