# A private session bus whose gnome-keyring starts on demand without a usable login keyring.
set(ZELVO_TEST_WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/support/keyring-session locked)
