# The install tree (`cmake --install`), which is the packaged program and what an update
# release packs (scripts/make-update-release). lib/quillmoor holds everything the programs
# use at run time, as real files: the desktop program, the engine and the user tools beside
# it, presets.json, webui, server/ (the installer the desktop uploads, with its own copy of
# the engine) and the mark that makes them the packaged program (common/build_info.h); bin/
# holds links into it. Binaries are stripped. share/ holds the .desktop entry, its AppStream
# metainfo and the icon, named like the application id.
set(QM_APP_ID com.pellacor.Quillmoor)
set(QM_PROGRAM_DIR lib/quillmoor)
set(QM_USER_TOOLS quillmoor-live quillmoor-backtest quillmoor-data)

# Strip every installed program (as `cmake --install --strip` would).
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")

install(TARGETS quillmoor quillmoor-engine ${QM_USER_TOOLS} RUNTIME DESTINATION ${QM_PROGRAM_DIR})
set(QM_MARK ${CMAKE_BINARY_DIR}/packaging/packaged)
file(WRITE ${QM_MARK} "Programs beside this file run as the installed Quillmoor: their data goes to the\n"
                      "user's data folder and they take no settings from the environment.\n")
foreach(dir ${QM_PROGRAM_DIR} ${QM_PROGRAM_DIR}/server/app)
  install(FILES ${QM_RESOURCE_DIR}/presets.json ${QM_MARK} DESTINATION ${dir})
  install(DIRECTORY ${QM_RESOURCE_DIR}/webui DESTINATION ${dir})
endforeach()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/server/ DESTINATION ${QM_PROGRAM_DIR}/server)
install(TARGETS quillmoor-engine RUNTIME DESTINATION ${QM_PROGRAM_DIR}/server/app)

# bin/: relative links that stay inside the prefix.
set(QM_LINKS "")
foreach(program quillmoor ${QM_USER_TOOLS})
  string(APPEND QM_LINKS "file(CREATE_LINK ../${QM_PROGRAM_DIR}/${program} "
                         "\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)\n")
endforeach()
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")\n${QM_LINKS}")

install(FILES ${QM_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${QM_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(FILES ${QM_APP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps)
foreach(size 32 128 256)
  install(FILES icons/${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME ${QM_APP_ID}.png)
endforeach()
