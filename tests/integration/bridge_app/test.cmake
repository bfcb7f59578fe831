# Widgets: a QApplication.
target_compile_definitions(${target} PRIVATE ZELVO_TEST_WIDGETS)
# The host's tray and window, driven offscreen.
target_link_libraries(${target} PRIVATE HostPlugins)
