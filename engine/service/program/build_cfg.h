// Settings from a command line: the --preset, --config, --pairs and --set options turned
// into a checked settings record. Used by the engine's start-up and the live developer
// command.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/text/json.h"

namespace qm {

struct SettingsOptions {
  std::optional<std::string> preset;                // a preset key
  std::optional<std::filesystem::path> config;      // a JSON file of settings
  std::optional<std::string> pairs;                 // "BTC/USD, ETH/USD"
  std::vector<std::string> set;                     // "key=value", in the order given
  std::optional<std::filesystem::path> presets_file;  // presets.json; the program's when none
  std::ostream* warnings = nullptr;                   // a --set key no setting has; standard error when null
};

// nullopt when none of preset, config, a set item and pairs was given (an empty pairs text
// counts as given). Otherwise: the preset's fields (else a copy of `saved`, else {}), the
// config file's keys over them, then pairs (split at commas, trimmed, empty pieces dropped),
// then each set item (split at the first "="; the value read as JSON when it is "true",
// "false", empty, or begins with "[", "{", "t", "f", a digit, "-" or "."; else taken as
// text; a key that no setting has is kept, with one warning line naming the nearest key),
// all through merged(). ValueError for an unknown preset, an unreadable or non-object
// config file, an item without "=" or a value that is not valid JSON; ConfigError from merged.
std::optional<Json> build_cfg(const SettingsOptions& options, const std::optional<Json>& saved);

}  // namespace qm
