/*
 * Layers settings into one JSON object, each later source overwriting earlier values key by key,
 * and hands the result to settings::merged(). A preset or the saved settings form the base; the
 * config file, the pairs and the set items follow in that order. All of it works on a copy, so
 * `saved` stays as it was.
 */
#include "engine/service/program/build_cfg.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/core/errors.h"
#include "engine/core/settings/presets.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/set_item.h"
#include "common/user_files/key_files.h"

namespace qm {
std::optional<Json> build_cfg(const SettingsOptions& o, const std::optional<Json>& saved) {
  if (!o.preset && !o.config && o.set.empty() && !o.pairs) return std::nullopt;
  Json cfg = Json::object();
  if (o.preset) {
    cfg = settings::preset_fields(settings::load_presets(o.presets_file), *o.preset);
  } else if (saved && saved->is_object()) {
    cfg = *saved;
  }
  if (o.config) {
    std::ifstream in(*o.config, std::ios::binary);
    if (!in) throw ValueError("cannot read --config " + o.config->string());
    std::ostringstream s;
    s << in.rdbuf();
    // With exceptions turned off, bad syntax yields a discarded value, so it ends in the same
    // ValueError as a non-object.
    Json file = Json::parse(s.str(), nullptr, false);
    if (file.is_discarded() || !file.is_object())
      throw ValueError("--config " + o.config->string() + " is not a JSON object");
    for (auto& [k, v] : file.items()) cfg[k] = v;
  }
  if (o.pairs) {
    Json list = Json::array();
    std::string text = *o.pairs;
    size_t pos = 0;
    // The `<=` admits empty text and a trailing comma: "A," moves pos to 2, the text's size, where
    // the last piece is empty and dropped.
    while (pos <= text.size()) {
      size_t comma = text.find(',', pos);
      std::string piece = trim_blank(text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (!piece.empty()) list.push_back(piece);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    cfg["pairs"] = list;
  }
  for (const auto& item : o.set) {
    auto [key, value] = settings::parse_set_item(item);
    if (auto warning = settings::unknown_key_warning(key)) (o.warnings ? *o.warnings : std::cerr) << *warning << "\n";
    cfg[key] = std::move(value);
  }
  return settings::merged(cfg);
}

}  // namespace qm
