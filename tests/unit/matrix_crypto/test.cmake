# The in-memory crypto devices the tests talk between.
target_link_libraries(${target} PRIVATE CryptoPeer)
