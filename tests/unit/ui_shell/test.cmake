# The tray menu and the window's placement: the UI library.
target_link_libraries(${target} PRIVATE AppUi)
