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
