/*
 * Builds the updater's settings from compile-time macros and, when the program is not packaged,
 * lays environment values over them. The merging takes all its inputs as arguments, so it runs
 * without touching the real environment. A thin second function gathers the actual inputs and
 * passes them on.
 */
#include "desktop/core/update_settings.h"

#include <cstdlib>

#include "common/build_info.h"

#ifndef QM_UPDATE_URL
#define QM_UPDATE_URL ""
#endif
#ifndef QM_UPDATE_PUBKEY
#define QM_UPDATE_PUBKEY ""
#endif
#ifndef QM_APP_VERSION
#define QM_APP_VERSION "0.1.0"
#endif

namespace qm::desktop {

UpdateSettings update_settings_from(bool developer_build, std::string_view built_url, std::string_view built_key,
                                    const char* env_url, const char* env_key, std::string_view version) {
  UpdateSettings s;
  s.endpoint = std::string(built_url);
  s.public_key = std::string(built_key);
  s.current_version = std::string(version);
  s.fetch.user_agent = "Quillmoor/" + s.current_version;
  if (developer_build) {
    // getenv returns null for an unset variable, so the pointer is tested before it is read.
    if (env_url && *env_url) s.endpoint = env_url;
    if (env_key && *env_key) s.public_key = env_key;
    s.fetch.allow_loopback_http = true;
  }
  return s;
}

UpdateSettings update_settings_for_build() {
  const bool developer = !packaged();
  return update_settings_from(developer, QM_UPDATE_URL, QM_UPDATE_PUBKEY,
                              std::getenv(std::string(UPDATE_URL_VARIABLE).c_str()),
                              std::getenv(std::string(UPDATE_PUBKEY_VARIABLE).c_str()), QM_APP_VERSION);
}

}  // namespace qm::desktop
