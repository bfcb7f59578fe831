# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged bundle before the disk image is made: Qt and the
# other libraries go into the bundle, everything is signed with the hardened runtime and a secure time
# stamp, and the executable once more with its entitlements, which macdeployqt cannot add.
set(bundle "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_ZELVO_BUNDLE}")
if(NOT IS_DIRECTORY "${bundle}")
  message(FATAL_ERROR "MacDeploy: no bundle at ${bundle}")
endif()
set(identity "${CPACK_ZELVO_CODESIGN_IDENTITY}")
set(timestamp --timestamp)
if(identity STREQUAL "-")
  set(timestamp) # an ad-hoc signature gets no time stamp
endif()
execute_process(
  COMMAND "${CPACK_ZELVO_MACDEPLOYQT}" "${bundle}" -always-overwrite -hardened-runtime ${timestamp}
          "-codesign=${identity}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND codesign --force --options runtime ${timestamp} --entitlements "${CPACK_ZELVO_ENTITLEMENTS}"
          --sign "${identity}" "${bundle}"
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND codesign --verify --deep --strict "${bundle}" COMMAND_ERROR_IS_FATAL ANY)
