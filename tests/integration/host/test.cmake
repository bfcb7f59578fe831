# The Qt implementations of the platform services, driven offscreen in a QApplication.
target_link_libraries(${target} PRIVATE HostPlugins)
target_compile_definitions(${target} PRIVATE ZELVO_TEST_WIDGETS)
# The version the program reports.
target_compile_definitions(${target} PRIVATE ZELVO_VERSION="${PROJECT_VERSION}")
