# The desktop updater (desktop/core/update*): its build settings and the libraries it uses.
# A build without QM_UPDATE_URL has no updater; a packaged build needs an https address and
# the minisign public key its releases are signed with.
set(QM_UPDATE_URL "" CACHE STRING "address of the release manifest (https); empty: no updater")
set(QM_UPDATE_PUBKEY "" CACHE STRING "minisign public key (key line, or Base64 of the key file) of the releases")
set(QM_APP_VERSION "0.1.0" CACHE STRING "version of the desktop program (major.minor.patch)")
if(NOT QM_APP_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "QM_APP_VERSION must be major.minor.patch")
endif()
if(QM_UPDATE_URL)
  if(NOT QM_UPDATE_URL MATCHES "^https://")
    message(FATAL_ERROR "QM_UPDATE_URL must be an https address")
  endif()
  if(NOT QM_UPDATE_PUBKEY)
    message(FATAL_ERROR "QM_UPDATE_URL needs QM_UPDATE_PUBKEY")
  endif()
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(LibArchive REQUIRED)

target_link_libraries(quillmoor_desktop_core PUBLIC PkgConfig::SODIUM LibArchive::LibArchive PkgConfig::HTTPLIB
                      OpenSSL::SSL OpenSSL::Crypto)
set_property(SOURCE ${CMAKE_SOURCE_DIR}/desktop/core/update_settings.cc APPEND PROPERTY COMPILE_DEFINITIONS
             "QM_UPDATE_URL=\"${QM_UPDATE_URL}\"" "QM_UPDATE_PUBKEY=\"${QM_UPDATE_PUBKEY}\""
             "QM_APP_VERSION=\"${QM_APP_VERSION}\"")
if(TARGET update_download_bench)
  target_link_libraries(update_download_bench PRIVATE quillmoor_desktop_core)
endif()

# End to end through the window: a second `quillmoor` that says it is 0.1.1 (the same
# program with the version of its updater settings changed) to update a 0.1.0 to.
if(TARGET quillmoor AND TARGET qm_tool_test_exchange AND QM_SANITIZE STREQUAL "" AND NOT QM_FROZEN)
  set(QM_NEXT_SETTINGS ${CMAKE_BINARY_DIR}/update-e2e/update_settings_next.cc)
  file(GENERATE OUTPUT ${QM_NEXT_SETTINGS} CONTENT
       "#define QM_APP_VERSION \"0.1.1\"\n#include \"desktop/core/update_settings.cc\"\n")
  add_executable(quillmoor-next ${CMAKE_SOURCE_DIR}/desktop/gtk/main.cc ${CMAKE_SOURCE_DIR}/desktop/gtk/app_host.cc
                 ${QM_NEXT_SETTINGS})
  target_link_libraries(quillmoor-next PRIVATE quillmoor_desktop_window quillmoor_desktop_commands)
  set_target_properties(quillmoor-next PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/update-e2e
                                                  OUTPUT_NAME quillmoor)
  add_executable(update_e2e_tests ${CMAKE_SOURCE_DIR}/tests/desktop/update_window_e2e.cc)
  target_link_libraries(update_e2e_tests PRIVATE quillmoor_desktop_commands qm_tool_test_exchange GTest::gtest
                        GTest::gtest_main)
  target_compile_definitions(update_e2e_tests PRIVATE QM_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  add_dependencies(update_e2e_tests quillmoor quillmoor-next quillmoor-engine)
  add_test(NAME update_e2e COMMAND xvfb-run -a dbus-run-session -- $<TARGET_FILE:update_e2e_tests>)
  set_tests_properties(update_e2e PROPERTIES ENVIRONMENT "QM_BUILD_DIR=${CMAKE_BINARY_DIR}" LABELS window_e2e
                       TIMEOUT 300 RUN_SERIAL TRUE)
endif()

# The packaged program end to end: `cmake --install` of this build, and a release of it made
# by scripts/make-update-release, installed through the updater. One process, so the installs
# of the build folder never run side by side.
if(TARGET quillmoor AND TARGET quillmoor-engine AND QM_SANITIZE STREQUAL "" AND NOT QM_FROZEN)
  add_executable(release_install_tests ${CMAKE_SOURCE_DIR}/tests/desktop/release_install_e2e.cc)
  target_link_libraries(release_install_tests PRIVATE quillmoor_desktop_commands GTest::gtest GTest::gtest_main)
  target_compile_definitions(release_install_tests PRIVATE QM_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QM_APP_VERSION="${QM_APP_VERSION}")
  # Everything the install rules take must be built first.
  add_dependencies(release_install_tests quillmoor quillmoor-engine quillmoor-live quillmoor-backtest
                   quillmoor-data qm_resources)
  add_test(NAME release_install COMMAND release_install_tests)
  set_tests_properties(release_install PROPERTIES ENVIRONMENT "QM_BUILD_DIR=${CMAKE_BINARY_DIR}"
                       LABELS release_install TIMEOUT 300)
endif()
