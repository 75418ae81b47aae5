#include "engine/service/program/build_cfg.h"

#include <fstream>
#include <sstream>

#include "engine/core/errors.h"
#include "engine/core/settings/presets.h"
#include "engine/core/settings/record.h"
#include "common/user_files/key_files.h"

namespace qm {
namespace {

bool read_as_json(const std::string& v) {
  if (v.empty() || v == "true" || v == "false") return true;
  char c = v[0];
  return c == '[' || c == '{' || c == 't' || c == 'f' || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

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
    Json file = Json::parse(s.str(), nullptr, false);
    if (file.is_discarded() || !file.is_object())
      throw ValueError("--config " + o.config->string() + " is not a JSON object");
    for (auto& [k, v] : file.items()) cfg[k] = v;
  }
  if (o.pairs) {
    Json list = Json::array();
    std::string text = *o.pairs;
    size_t pos = 0;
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
    size_t eq = item.find('=');
    if (eq == std::string::npos) throw ValueError("--set " + item + " needs the form key=value");
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (read_as_json(value)) {
      Json v = Json::parse(value, nullptr, false);
      if (v.is_discarded()) throw ValueError("--set " + key + ": " + (value.empty() ? "an empty value" : value) + " is not valid JSON");
      cfg[key] = v;
    } else {
      cfg[key] = value;
    }
  }
  return settings::merged(cfg);
}

}  // namespace qm
