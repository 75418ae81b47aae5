/*
 * Puts the settings schema together from embedded JSON texts and serves it by list, by key and by
 * group. tables() joins the rule rows with their display texts, adds the slider texts to the
 * "quick" group and indexes the rows by key, all on first use. The results are shared and
 * read-only, so references and pointers handed out here stay valid while the program runs.
 */
#include "engine/core/settings/schema.h"

#include <array>
#include <stdexcept>
#include <unordered_map>

#include "engine/core/settings/schema_table.h"

namespace qm::settings {
namespace {

// Slider rows keep their help and why texts once, in the slider records; the served
// schema row carries them in its usual field position.
Json with_slider_texts(const Json& row, const Json& sliders) {
  // Slips help and why in just before terms. That field must be present for them to be added; a
  // row without a matching slider comes back unchanged.
  for (const auto& s : sliders) {
    if (s["key"] != row["key"]) continue;
    Json out = Json::object();
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (it.key() == "terms") {
        out["help"] = s["help"];
        out["why"] = s["why"];
      }
      out[it.key()] = it.value();
    }
    return out;
  }
  return row;
}

// Fields of a served row, in their order.
constexpr std::array<const char*, 15> FIELD_ORDER = {
    "key",     "group",   "type", "label",    "options", "min", "max",  "step",
    "default", "engines", "mode", "sim_only", "help",    "why", "terms"};

// The index holds positions in schema, so the rows must not be reordered once it is filled.
struct Tables {
  Json schema;
  Json sliders;
  Json quick_text;
  std::unordered_map<std::string, size_t> index;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    t.sliders = Json::parse(QUICK_SLIDERS_JSON);
    t.quick_text = Json::parse(QUICK_TEXT_JSON);
    const Json texts = Json::parse(SCHEMA_TEXTS_JSON);
    t.schema = Json::array();
    for (const Json& rule : rule_rows()) {
      // Throws when a rule row has no entry in the texts, so the two JSON sources must list the
      // same keys.
      const Json& text = texts.at(rule.at("key").get_ref<const std::string&>());
      Json row = Json::object();
      // Walking the fixed list gives the rows one field order. If both sources have a field the
      // rule row wins, and a field found in neither is left out.
      for (const char* field : FIELD_ORDER) {
        if (auto it = rule.find(field); it != rule.end())
          row[field] = *it;
        else if (auto at = text.find(field); at != text.end())
          row[field] = *at;
      }
      t.schema.push_back(row["group"] == "quick" ? with_slider_texts(row, t.sliders)
                                                  : std::move(row));
    }
    // Runs after the rows are complete. With a repeated key, emplace keeps the first position.
    for (size_t i = 0; i < t.schema.size(); ++i)
      t.index.emplace(t.schema[i]["key"].get<std::string>(), i);
    return t;
  }();
  return t;
}

}  // namespace

const Json& SCHEMA() { return tables().schema; }

// Has its own static and must not read from tables(), which calls it while still being built;
// going back in there would be undefined.
const Json& rule_rows() {
  static const Json rows = Json::parse(SCHEMA_ROWS_JSON);
  return rows;
}

// Gives nullptr for an unknown key.
const Json* schema_row(std::string_view key) {
  const Tables& t = tables();
  auto it = t.index.find(std::string(key));
  return it == t.index.end() ? nullptr : &t.schema[it->second];
}

const Json& QUICK_SLIDERS() { return tables().sliders; }
const Json& QUICK_TEXT() { return tables().quick_text; }

// Groups come in GROUPS order and rows in schema order. A group without rows still appears, as an
// empty list.
const Json& ui_groups() {
  static const Json groups = [] {
    Json out = Json::object();
    for (std::string_view group : GROUPS) {
      Json rows = Json::array();
      for (const auto& row : SCHEMA())
        if (row["group"] == group) rows.push_back(row);
      out[std::string(group)] = std::move(rows);
    }
    return out;
  }();
  return groups;
}

const FeeTier* fee_tier(std::string_view key) {
  for (const auto& tier : FEE_TIERS)
    if (tier.key == key) return &tier;
  return nullptr;
}

Json fee_tiers_json() {
  Json out = Json::object();
  for (const auto& tier : FEE_TIERS) {
    Json row = Json::object();
    row["label"] = tier.label;
    // A tier without a fixed rate is served as null, which keeps it distinct from a rate of 0.
    row["maker"] = tier.maker ? Json(*tier.maker) : Json(nullptr);
    row["taker"] = tier.taker ? Json(*tier.taker) : Json(nullptr);
    out[std::string(tier.key)] = row;
  }
  return out;
}

}  // namespace qm::settings
