# The CTest test `layering` (cmake -DROOT=<checkout> -DCORE_FOLDERS=… -DUI_FOLDERS=… -P CheckLayering.cmake):
# fails on an include against the direction of the layers — the Matrix client reaching into the
# encryption built on top of it, or the program's core (the folders of AppCore) into the window's side
# (the folders of AppUi, and the start-up). The link catches most such uses; this also catches those a
# header alone carries.

set(include_line "^[ \t]*#[ \t]*include[ \t]*[<\"]")
set(violations)

# Adds each line of the files under `globs` (relative to ROOT) that matches `pattern`.
function(find_includes pattern)
  set(files)
  foreach(glob ${ARGN})
    file(GLOB_RECURSE found ${ROOT}/${glob})
    list(APPEND files ${found})
  endforeach()
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "${pattern}")
    file(RELATIVE_PATH name ${ROOT} ${file})
    foreach(line ${lines})
      list(APPEND violations "${name}: ${line}")
    endforeach()
  endforeach()
  set(violations ${violations} PARENT_SCOPE)
endfunction()

find_includes("${include_line}matrix/crypto/" matrix/client.h matrix/client.cpp matrix/client/*)

list(JOIN UI_FOLDERS "|" ui_alternatives)
set(core_globs)
foreach(folder ${CORE_FOLDERS})
  list(APPEND core_globs app/${folder}/*)
endforeach()
find_includes("${include_line}((${ui_alternatives})/|main\\.h)" ${core_globs})

if(violations)
  list(JOIN violations "\n  " listed)
  message(FATAL_ERROR "Includes against the layers:\n  ${listed}")
endif()
message(STATUS "layering: no include against the layers")
