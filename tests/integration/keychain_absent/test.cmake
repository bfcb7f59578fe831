# A private session bus on which no Secret Service exists.
set(ZELVO_TEST_WRAPPER ${CMAKE_CURRENT_SOURCE_DIR}/support/keyring-session none)
