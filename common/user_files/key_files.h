// The per-user settings folder that both engine processes and the desktop program share,
// the private writing of its files, the engine's default data folder, and the bearer token
// in `api_token`. The exchange key file in the same folder is credentials.h's.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/build_info.h"
#include "common/user_files/random_source.h"

namespace qm {

// What the key files see of the process: whether this is a developer build, the
// environment and the random source. Tests hand in their own.
struct KeyEnv {
  bool developer = !packaged();
  // The value of an environment variable, nullopt when unset.
  std::function<std::optional<std::string>(const std::string&)> var;
  RandomSource* random = nullptr;  // SystemRandom when null

  // The running process: !packaged(), the real environment, SystemRandom.
  static const KeyEnv& process();
  // The variable's value when set and not empty.
  std::optional<std::string> nonempty(const std::string& name) const;
  RandomSource& rng() const { return random ? *random : SystemRandom::instance(); }
};

inline constexpr std::string_view TOKEN_VARIABLE = "QUILLMOOR_API_TOKEN";
inline constexpr std::string_view HOME_VARIABLE = "QUILLMOOR_HOME";
inline constexpr std::string_view TOKEN_ENV_SOURCE = "environment (QUILLMOOR_API_TOKEN)";

// The settings folder, computed only: QUILLMOOR_HOME when set and not empty, else
// ".quillmoor" in the home folder (HOME, else the user database's, else ".").
std::filesystem::path settings_dir_path(const KeyEnv& env = KeyEnv::process());

// The settings folder, created with its parents when missing and made owner-only (0700)
// at every call; a failure to set the mode is ignored. std::runtime_error when it cannot be
// made.
std::filesystem::path config_dir(const KeyEnv& env = KeyEnv::process());

// The data folder used when the command line gives none: in a developer build the program's
// own folder; in the packaged program the platform's application-data folder + "Quillmoor",
// created with its parents.
std::filesystem::path default_data_dir(const KeyEnv& env = KeyEnv::process());

// Writes `text` to `path` owner-only (0600) and atomically: a fresh temporary file beside it,
// created 0600 before any byte is written, then renamed over the path. A reader sees the old
// file or the new one whole. std::runtime_error on failure, the temporary file removed.
void write_private(const std::filesystem::path& path, std::string_view text);

// The bearer token and where it came from: in a developer build QUILLMOOR_API_TOKEN when set
// and not blank ("environment (QUILLMOOR_API_TOKEN)"; the file is then neither read nor
// made); else the trimmed content of api_token when not empty; else a new token (18 secure
// random bytes, URL-safe base64 without padding: 24 characters) written there with a
// newline. An unreadable file counts as absent. Reading and making happen under a lock on
// the folder, so engines that start together end up with one token.
std::pair<std::string, std::string> token_and_source(const KeyEnv& env = KeyEnv::process());

// The token of token_and_source alone.
std::string get_or_create_token(const KeyEnv& env = KeyEnv::process());

// Blanks, tabs and line ends removed from both ends.
std::string trim_blank(std::string_view s);

}  // namespace qm
