# The macOS bundle's Info.plist from host/macos/Info.plist.in. The build (host/CMakeLists.txt) and the
# test that checks the result on any platform make it through this one function; the test runs
#   cmake -DOUTPUT=<file> -DZELVO_VERSION=<version> -DZELVO_MIN_MACOS=<version> -P cmake/MacBundleFiles.cmake
function(zelvo_configure_info_plist output version min_macos)
  set(ZELVO_VERSION ${version})
  set(ZELVO_MIN_MACOS ${min_macos})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../host/macos/Info.plist.in ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  zelvo_configure_info_plist(${OUTPUT} ${ZELVO_VERSION} ${ZELVO_MIN_MACOS})
endif()
