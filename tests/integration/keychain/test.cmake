# A private session bus with a fresh, unlocked gnome-keyring.
set(ZELVO_TEST_WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/support/keyring-session unlocked)
