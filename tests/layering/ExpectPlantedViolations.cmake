# The CTest test `layering_catches` (cmake -DROOT=<checkout> -P ExpectPlantedViolations.cmake): the
# layering check, run over a small tree with one include against each floor, fails and names every
# planted include and none of the allowed ones.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DROOT=${ROOT}/tests/layering/planted -P ${ROOT}/cmake/CheckLayering.cmake
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the layering check passed a tree with planted violations:\n${output}")
endif()
foreach(planted base/planted.h matrix/planted.cpp matrix/client/planted.cpp app/common/planted.cpp
        app/core/bridge/planted.cpp)
  string(FIND "${output}" "${planted}:" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the layering check missed ${planted}:\n${output}")
  endif()
endforeach()
string(FIND "${output}" "allowed.cpp" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the layering check refused an allowed include:\n${output}")
endif()
message(STATUS "layering_catches: every planted include named, no allowed one")
