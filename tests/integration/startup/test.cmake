# Widgets: a QApplication.
target_compile_definitions(${target} PRIVATE ZELVO_TEST_WIDGETS)
