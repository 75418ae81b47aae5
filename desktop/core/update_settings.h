// Where updates come from in this build: the manifest's address and the minisign public key
// are build settings (CMake cache values QM_UPDATE_URL and QM_UPDATE_PUBKEY); a developer
// build also reads QUILLMOOR_UPDATE_URL and QUILLMOOR_UPDATE_PUBKEY, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/core/update_fetch.h"

namespace qm::desktop {

inline constexpr std::string_view UPDATE_URL_VARIABLE = "QUILLMOOR_UPDATE_URL";
inline constexpr std::string_view UPDATE_PUBKEY_VARIABLE = "QUILLMOOR_UPDATE_PUBKEY";

struct UpdateSettings {
  std::string endpoint;         // the manifest's address; empty: this build has no updater
  std::string public_key;       // minisign public key (see parse_minisign_key)
  std::string current_version;  // the running program's version
  FetchOptions fetch;
  uint64_t max_manifest_bytes = 1 << 20;
  uint64_t max_package_bytes = 512ull << 20;
};

// The settings from the built-in values, with a developer build's environment values
// (each used when set and not empty) taking their place. A developer build may fetch plain
// http from this computer; the packaged build only https.
UpdateSettings update_settings_from(bool developer_build, std::string_view built_url, std::string_view built_key,
                                    const char* env_url, const char* env_key, std::string_view version);

// update_settings_from with this build's values, and the environment's unless this is the
// packaged program (a frozen build or an install, packaged()).
UpdateSettings update_settings_for_build();

}  // namespace qm::desktop
