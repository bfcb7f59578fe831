# The program as a Debian package (scripts/package): the executable and its private libraries in
# /usr/lib/zelvo-ai-rivuvu (so a zelvo-deployment.json can lie beside the executable), the command
# /usr/bin/zelvo-ai-rivuvu as a link, the desktop entry, the icon in the hicolor theme and the
# AppStream metadata. The package's dependencies come from the binaries through dpkg-shlibdeps.
set(ZELVO_PACKAGE_NAME zelvo-ai-rivuvu)
set(ZELVO_APP_ID de.zelvo.ai-rivuvu)
set(ZELVO_HOMEPAGE https://zelvo.de/ai-rivuvu)
set(program_dir lib/${ZELVO_PACKAGE_NAME})

set_target_properties(ZELVO_AI_Bridge AppUi AppCore PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ZELVO_AI_Bridge RUNTIME DESTINATION ${program_dir})
install(TARGETS AppUi AppCore LIBRARY DESTINATION ${program_dir})
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
file(CREATE_LINK ../${program_dir}/ZELVO_AI_Bridge ${CMAKE_BINARY_DIR}/package/${ZELVO_PACKAGE_NAME} SYMBOLIC)
install(PROGRAMS ${CMAKE_BINARY_DIR}/package/${ZELVO_PACKAGE_NAME} DESTINATION bin)

set(desktop_entry ${PROJECT_SOURCE_DIR}/deploy/linux/${ZELVO_APP_ID}.desktop)
install(FILES ${desktop_entry} DESTINATION share/applications)

# The release date follows SOURCE_DATE_EPOCH when it is set, so a rebuild gives the same file.
string(TIMESTAMP ZELVO_RELEASE_DATE "%Y-%m-%d" UTC)
set(ZELVO_METAINFO_FILE ${CMAKE_BINARY_DIR}/package/${ZELVO_APP_ID}.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/deploy/linux/${ZELVO_APP_ID}.metainfo.xml.in ${ZELVO_METAINFO_FILE} @ONLY)
install(FILES ${ZELVO_METAINFO_FILE} DESTINATION share/metainfo)

# The hicolor sizes up to the source image's 64 pixels; larger ones would only be blurred copies.
set(icon_source ${PROJECT_SOURCE_DIR}/deploy/assets/tray_icon.png)
set(theme_icons)
foreach(size 16 22 24 32 48 64)
  set(icon ${CMAKE_BINARY_DIR}/package/icons/${size}x${size}/apps/${ZELVO_APP_ID}.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package/icons/${size}x${size}/apps
    COMMAND icon_render ${icon_source} ${icon} ${size}
    DEPENDS icon_render ${icon_source} VERBATIM)
  list(APPEND theme_icons ${icon})
endforeach()
# The sanitizer build packages nothing, and its tool would run sanitized while building.
if(NOT ZELVO_SANITIZE)
  set(build_with_all ALL)
endif()
add_custom_target(theme_icons ${build_with_all} DEPENDS ${theme_icons})
install(DIRECTORY ${CMAKE_BINARY_DIR}/package/icons/ DESTINATION share/icons/hicolor)

set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME ${ZELVO_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "ZELVO <ai-rivuvu@zelvo.de>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Verbindet ein ZELVO-Matrix-Konto mit einem KI-Dienst")
# CPack puts the summary in front and indents the lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ein Programm im Infobereich: Es richtet auf dem ZELVO-Homeserver ein eigenes
KI-Konto ein und beantwortet den Ende-zu-Ende-verschlüsselten Direktchat mit
ihm über einen lokalen Ollama-Server, die Dienste von OpenAI, Gemini oder
Anthropic oder einen Kommandozeilen-Agenten.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${ZELVO_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps runs in the staging folder; our own library lies there, not in the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${program_dir})
# Loaded at run time, so not found in the binaries: the Secret Service client behind QtKeychain and
# Qt's platform plug-ins (X11 among them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0, qt6-qpa-plugins")
include(CPack)
