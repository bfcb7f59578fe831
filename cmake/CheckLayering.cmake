# The CTest test `layering` (cmake -DROOT=<checkout> -P CheckLayering.cmake): fails on an include
# against the floors, each a folder:
#   base/         below everything: includes nothing of the project's own but itself
#   matrix/       the Matrix client, on base/; knows nothing of the program (app/)
#   app/common/   errors and diagnostics of the program, on base/ and matrix/
#   app/core/     the bridge without a window, on app/common/
#   app/gui/      the window, the tray and the start-up, on app/core/
# and, inside matrix/, the client never reaches into the encryption built on top of it. The link
# catches most such uses; this also catches those a header alone carries. Sources include the
# program's floors from app/ ("core/…", "common/…", "gui/…") and the rest from the checkout's root.

set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]")
set(violations)

# Adds each include line of the files under `globs` (relative to ROOT) that names a folder of `folders`.
function(forbid folders)
  list(JOIN folders "|" alternatives)
  set(files)
  foreach(glob ${ARGN})
    file(GLOB_RECURSE found ${ROOT}/${glob})
    list(APPEND files ${found})
  endforeach()
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "${include_line}(${alternatives})/")
    file(RELATIVE_PATH name ${ROOT} ${file})
    foreach(line ${lines})
      list(APPEND violations "${name}: ${line}")
    endforeach()
  endforeach()
  set(violations ${violations} PARENT_SCOPE)
endfunction()

forbid("matrix;common;core;gui" base/*)
forbid("common;core;gui" matrix/*)
forbid("core;gui" app/common/*)
forbid("gui" app/core/*)
forbid("matrix/crypto" matrix/client.h matrix/client.cpp matrix/client/*)

if(violations)
  list(JOIN violations "\n  " listed)
  message(FATAL_ERROR "Includes against the floors:\n  ${listed}")
endif()
message(STATUS "layering: no include against the floors")
