// The settings answers: the settings description, the Quick adjust preview, the presets.
#include <string>
#include <vector>

#include "engine/core/errors.h"
#include "engine/core/market.h"
#include "engine/core/settings/glossary.h"
#include "engine/core/settings/money.h"
#include "engine/core/settings/presets.h"
#include "engine/core/settings/quick.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/rules_vocab.h"
#include "engine/core/settings/schema.h"
#include "engine/service/bot/settings_input.h"
#include "engine/service/api/views.h"

namespace qm {
namespace {

// Builds the settings answers as JSON from the settings library and the records passed in. The
// description gathers the current record, the vocabularies and the money figures in a fixed member
// order. The preview layers records, applies the slider positions and reports the fields that
// changed. The preset list adds money figures to each preset. An absent break-even figure becomes
// null throughout.
Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// min_balance of a record that may never have been validated: null when it cannot tell.
Json guarded_min_balance(Json cfg) {
  try {
    // cfg is a copy, so working out the fee tier leaves the caller's record as it was.
    settings::apply_fee_tier(cfg);
    return settings::min_balance(cfg);
  } catch (const std::exception&) {
    return nullptr;  // no estimate for a record it cannot read
  }
}

}  // namespace

Json config_payload(const Json& cfg) {
  Json out = Json::object();
  out["config"] = cfg;
  out["groups"] = settings::ui_groups();
  out["breakeven_move"] = optional_number(settings::breakeven_move(cfg));
  out["fee_tiers"] = settings::fee_tiers_json();
  Json tfs = Json::object();
  for (const auto& [name, minutes] : TIMEFRAMES) tfs[std::string(name)] = minutes;
  out["timeframes"] = std::move(tfs);
  Json pairs = Json::array();
  for (auto p : PAIRS) pairs.push_back(std::string(p));
  out["pairs"] = std::move(pairs);
  Json engines = Json::array();
  for (auto e : settings::ENGINES) engines.push_back(std::string(e));
  out["engines"] = std::move(engines);
  out["rule_indicators"] = settings::rule_indicators_json();
  out["rule_ops"] = settings::rule_ops_json();
  out["rule_limits"] = settings::rule_limits_json();
  out["rule_scales"] = settings::rule_scales_json();
  // No guard here, unlike the preview: a record that min_balance refuses fails the whole answer.
  out["min_balance"] = settings::min_balance(cfg);
  out["quick"] = settings::quick_description();
  out["quick_base"] = settings::quick_design(cfg);
  out["glossary"] = settings::glossary_json();
  return out;
}

Json quick_payload(const Json& body, const Json& current_cfg) {
  const Json none = Json::object();
  const Json& b = body.is_object() ? body : none;
  // Later layers win: defaults first, then the current record, then the config in the body. Each
  // replaces whole top-level values, so a nested object is not merged.
  Json base = settings::defaults();
  if (current_cfg.is_object())
    for (const auto& [k, v] : current_cfg.items()) base[k] = v;
  if (auto it = b.find("config"); it != b.end() && !it->is_null()) {
    if (!it->is_object()) throw ApiError(400, "config must be a JSON object");
    // Unknown names are refused before merging, so none can reach base.
    refuse_unknown_settings(*it);
    for (const auto& [k, v] : it->items()) base[k] = v;
  }
  const Json positions = b.contains("positions") ? b["positions"] : Json();
  settings::QuickResult moved;
  Json design;
  // A ValueError from either call, such as a slider position out of range, becomes a 400 with the
  // same text.
  try {
    moved = settings::quick_apply(base, positions);
    design = settings::quick_design(moved.cfg);
  } catch (const ValueError& e) {
    throw ApiError(400, e.what());
  }
  // The comparison is with base, not with the saved record, so an unsaved edit sent in config is
  // not reported as changed by the sliders. A risk moved from 0.01 to 0.015 is listed; a field
  // left at 0.01 is not.
  Json fields = Json::object();
  for (const auto& [k, v] : moved.cfg.items()) {
    auto it = base.find(k);
    if (it == base.end() || *it != v) fields[k] = v;
  }
  Json out = Json::object();
  out["fields"] = std::move(fields);
  out["capped"] = moved.capped;
  out["min_balance"] = guarded_min_balance(moved.cfg);
  out["base"] = std::move(design);
  return out;
}

Json presets_payload() {
  const Json presets = settings::load_presets();
  Json by_key = Json::object();
  Json order = Json::array();
  for (const auto& [key, preset] : presets.items()) {
    Json entry = preset;
    // If min_balance throws after breakeven_move was stored, the handler overwrites that too, so
    // both figures are null together. Other exception types leave the function.
    try {
      const Json cfg = settings::merged(preset["fields"]);
      entry["breakeven_move"] = optional_number(settings::breakeven_move(cfg));
      entry["min_balance"] = settings::min_balance(cfg);
    } catch (const ConfigError&) {
      // A preset whose fields do not pass is still listed; its figures are null.
      entry["breakeven_move"] = nullptr;
      entry["min_balance"] = nullptr;
    }
    by_key[key] = std::move(entry);
    // Clients get the sequence as an array because the members of a JSON object carry no order of
    // their own.
    order.push_back(key);
  }
  return Json::object({{"presets", std::move(by_key)}, {"order", std::move(order)}});
}

}  // namespace qm
