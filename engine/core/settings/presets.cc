/*
 * Loads the presets file, checks its shape and turns one preset into a full settings record.
 * from_preset runs the whole chain: load, pick the fields, lay the caller's settings over them,
 * then merge and validate. The file is checked in full before any preset is used, so one malformed
 * entry makes every preset unavailable.
 */
#include "engine/core/settings/presets.h"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "engine/core/errors.h"
#include "common/program_dir.h"
#include "engine/core/settings/record.h"

namespace qm::settings {

std::filesystem::path default_presets_path() { return program_dir() / "presets.json"; }

Json load_presets(const std::optional<std::filesystem::path>& file) {
  const std::filesystem::path path = file ? *file : default_presets_path();
  std::error_code ec;
  std::ifstream in;
  // The error_code form returns false instead of throwing, so a missing path or a folder leaves
  // the stream closed and ends in the ValueError below.
  if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  std::ostringstream buf;
  if (in.is_open()) buf << in.rdbuf();
  if (!in.is_open() || in.bad()) throw ValueError("cannot read the presets file " + path.string());
  Json presets;
  try {
    // An empty file gets this far as empty text and is refused here as invalid JSON.
    presets = text::parse(buf.str());
  } catch (const Json::exception& e) {
    throw ValueError("the presets file " + path.string() + " is not valid JSON: " + e.what());
  }
  if (!presets.is_object())
    throw ValueError("the presets file " + path.string() + " must hold an object of presets");
  for (auto it = presets.begin(); it != presets.end(); ++it) {
    const Json& p = it.value();
    if (!p.is_object() || !p.contains("name") || !p["name"].is_string() || !p.contains("fields") ||
        !p["fields"].is_object())
      throw ValueError("preset '" + it.key() + "' in " + path.string() +
                       " must be an object with a text name and an object of fields");
  }
  return presets;
}

Json preset_fields(const Json& presets, std::string_view key) {
  // Anything but an object counts as holding no presets, so the caller gets the "unknown preset"
  // error.
  auto it = presets.is_object() ? presets.find(std::string(key)) : presets.end();
  if (it == presets.end()) throw ValueError("unknown preset '" + std::string(key) + "'");
  if (!it->is_object() || !it->contains("fields") || !(*it)["fields"].is_object())
    throw ValueError("preset '" + std::string(key) + "' has no object of fields");
  return (*it)["fields"];
}

Json from_preset(std::string_view key, const Json& extra,
                 const std::optional<std::filesystem::path>& file) {
  Json fields = preset_fields(load_presets(file), key);
  if (!extra.is_null() && !extra.is_object())
    throw ConfigError({"settings must be a set of named values"});
  // Later values win: an extra sl_pct replaces the preset's own. Validation waits for merged(), so
  // it judges the combined result.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
  return merged(fields);
}

}  // namespace qm::settings
