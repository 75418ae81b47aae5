// The ready-made setups of presets.json (beside the engine program): each preset key maps to
// {name, fields, style, sub, needs, ...}; `fields` are setting overrides, the other members
// are card texts passed through to the page. Read afresh on every call, never cached.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/text/json.h"

namespace qm::settings {

// presets.json in the folder of the running program.
std::filesystem::path default_presets_path();

// The parsed preset object, keys in file order, from `file` (default_presets_path() when
// not given). Throws ValueError when the file cannot be read, is not JSON, is not an
// object of presets, or a preset is not an object with a text `name` and an object `fields`.
Json load_presets(const std::optional<std::filesystem::path>& file = std::nullopt);

// A copy of the `fields` of preset `key` in a loaded preset object; throws ValueError
// "unknown preset '<key>'" when there is no such preset.
Json preset_fields(const Json& presets, std::string_view key);

// merged() of the preset's fields with `extra` (an object of further settings, or null)
// laid over them. Throws as load_presets and preset_fields, and ConfigError when the
// result fails validation or `extra` is not an object.
Json from_preset(std::string_view key, const Json& extra = Json::object(),
                 const std::optional<std::filesystem::path>& file = std::nullopt);

}  // namespace qm::settings
