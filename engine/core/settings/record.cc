/*
 * Builds, completes and checks the settings record, led by the schema's rows. merged() lays
 * overrides on the defaults, applies the fee tier, normalises rule sets and whole numbers, and
 * only then validates, so the checks see the values that will be returned. Validation gathers
 * problems instead of stopping at the first: row by row, then across settings. The cross checks
 * run even when rows have failed, so they must cope with missing or wrongly typed values. The DCA
 * depth check uses the same dca_drop() sum that is offered to other callers.
 */
#include "engine/core/settings/record.h"

#include <algorithm>
#include <cmath>

#include "engine/core/errors.h"
#include "engine/core/settings/rules_vocab.h"
#include "engine/core/settings/schema.h"
#include "common/text/number_text.h"

namespace qm::settings {
namespace {

using text::value_text;

bool is_num(const Json& v) { return v.is_number(); }
// Callers test is_num first, because get<double>() throws on text, lists and objects.
double num(const Json& v) { return v.get<double>(); }

// A whole value written with a point (14.0) becomes the whole number 14 when it fits.
void store_whole(Json& v) {
  // The 1e15 limit keeps the cast within the range where a double holds whole numbers exactly;
  // casting a value too large for long long would be undefined. 14.5 stays a float and is refused
  // later by check_number_row.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) <= 1e15)
      v = static_cast<long long>(d);
  }
}

// Both ends are included. Text, booleans and non-finite numbers give false instead of throwing.
bool whole_in(const Json& v, double lo, double hi) {
  if (!is_num(v)) return false;
  double d = num(v);
  return std::isfinite(d) && d == std::trunc(d) && d >= lo && d <= hi;
}

void check_number_row(const Json& row, const std::string& key, const Json& v,
                      std::vector<std::string>& problems) {
  const std::string type = row["type"].get<std::string>();
  // Must come first: comparisons with NaN are false, so a NaN would slip past the minimum and
  // maximum tests below.
  if (!is_num(v) || !std::isfinite(num(v))) {
    problems.push_back(key + " must be a number");
    return;
  }
  double d = num(v);
  if (type == "int" && d != std::trunc(d)) {
    problems.push_back(key + "=" + value_text(v) + " must be a whole number");
    return;
  }
  if ((type == "usd" || type == "price") && d < 0) {
    problems.push_back(key + "=" + value_text(v) + " must not be negative");
    return;
  }
  if (row.contains("min") && d < num(row["min"]))
    problems.push_back(key + "=" + value_text(v) + " below minimum " + value_text(row["min"]));
  if (row.contains("max") && d > num(row["max"]))
    problems.push_back(key + "=" + value_text(v) + " above maximum " + value_text(row["max"]));
}

// Adds problems and never throws for a missing key, so one bad row does not hide the next. Options
// are matched with ==, under which the numbers 1 and 1.0 are equal.
void check_row(const Json& row, const Json& cfg, std::vector<std::string>& problems) {
  const std::string key = row["key"].get<std::string>();
  if (!cfg.contains(key)) {
    problems.push_back("missing " + key);
    return;
  }
  const Json& v = cfg[key];
  const std::string type = row["type"].get<std::string>();
  if (type == "int" || type == "float" || type == "pct" || type == "usd" || type == "price") {
    check_number_row(row, key, v, problems);
  } else if (type == "bool") {
    if (!v.is_boolean()) problems.push_back(key + " must be true/false");
  } else if (type == "choice") {
    bool found = false;
    for (const auto& opt : row["options"])
      if (opt == v) found = true;
    if (!found)
      problems.push_back(key + "=" + text::py_text(v) + " not one of " + text::py_text(row["options"]));
  } else if (type == "multi") {
    // An empty list passes, since there is no member to refuse.
    bool ok = v.is_array();
    if (ok)
      for (const auto& member : v) {
        bool found = false;
        for (const auto& opt : row["options"])
          if (opt == member) found = true;
        ok = ok && found;
      }
    if (!ok) problems.push_back(key + " has an unknown option");
  } else if (type == "rules") {
    for (auto& p : validate_rules(key, v)) problems.push_back(std::move(p));
  } else if (type == "json") {
    if (!v.is_object()) problems.push_back(key + " must be a set of named values");
  } else if (type == "hours" || type == "days") {
    // Trading gates read these as whole numbers in range; anything else would stop every
    // new trade or fail every bar, so it is refused here.
    double hi = type == "hours" ? 23 : 6;
    bool ok = v.is_array();
    if (ok)
      for (const auto& member : v) ok = ok && whole_in(member, 0, hi);
    if (!ok)
      problems.push_back(type == "hours" ? key + " must be a list of whole hours from 0 to 23"
                                         : key + " must be a list of whole days from 0 (Monday) to 6 (Sunday)");
  }
}

// The value of a key when it is a finite number, else the fallback (for cross checks).
std::optional<double> finite_or(const Json& cfg, const char* key, std::optional<double> missing) {
  // Three outcomes: a missing key gives the caller's fallback, a finite number gives itself, and a
  // present but unusable value gives nullopt. The cross checks skip a comparison on nullopt.
  if (!cfg.contains(key)) return missing;
  const Json& v = cfg[key];
  if (!is_num(v) || !std::isfinite(num(v))) return std::nullopt;
  return num(v);
}

}  // namespace

std::vector<std::string> doubled_pairs(const Json& cfg) {
  // `seen` holds first listings and `doubled` the repeats, so a third listing adds nothing: A, B,
  // B, A, A gives B, A. Entries that are not text are passed over.
  std::vector<std::string> seen, doubled;
  auto it = cfg.find("pairs");
  if (it == cfg.end() || !it->is_array()) return doubled;
  for (const Json& p : *it) {
    if (!p.is_string()) continue;
    const std::string& name = p.get_ref<const std::string&>();
    if (std::find(seen.begin(), seen.end(), name) == seen.end())
      seen.push_back(name);
    else if (std::find(doubled.begin(), doubled.end(), name) == doubled.end())
      doubled.push_back(name);
  }
  return doubled;
}

namespace {

void cross_checks(const Json& cfg, std::vector<std::string>& problems) {
  auto fast = finite_or(cfg, "ema_fast", 0.0);
  auto slow = finite_or(cfg, "ema_slow", 1.0);
  // Equal averages are refused here, while an exit equal to the entry is accepted below; code that
  // adjusts these pairs has to keep to the same limits.
  if (fast && slow && *fast >= *slow) problems.push_back("ema_fast must be smaller than ema_slow");

  auto dexit = finite_or(cfg, "donchian_exit", 0.0);
  auto dentry = finite_or(cfg, "donchian_entry", 1.0);
  if (dexit && dentry && *dexit > *dentry)
    problems.push_back("donchian_exit should not exceed donchian_entry");

  if (cfg.contains("market_mode") && cfg["market_mode"] == "spot") {
    // Missing leverage counts as 1, but a present value that is not a number is refused on spot.
    Json lev = cfg.contains("leverage") ? cfg["leverage"] : Json(1);
    if (!(is_num(lev) && num(lev) == 1)) problems.push_back("leverage must be 1 on spot");
  }

  if (!cfg.contains("pairs") || (cfg["pairs"].is_array() && cfg["pairs"].empty()))
    problems.push_back("pick at least one coin");
  for (const std::string& pair : doubled_pairs(cfg)) problems.push_back("pairs lists " + pair + " more than once");

  if (cfg.contains("entry_engine") && cfg["entry_engine"] == "rules" &&
      (!cfg.contains("rules_entry") || (cfg["rules_entry"].is_array() && cfg["rules_entry"].empty())))
    problems.push_back(
        "the rule builder has no buy rules yet — add at least one condition under 'Buy when'");

  // A grid range with both ends set must run upwards.
  auto low = finite_or(cfg, "grid_low", std::nullopt);
  auto high = finite_or(cfg, "grid_high", std::nullopt);
  // An end at 0 or below counts as not set, so 0 to 100 passes while 100 to 100 is refused.
  if (low && high && *low > 0 && *high > 0 && *low >= *high)
    problems.push_back("grid_low=" + value_text(cfg["grid_low"]) + " must be below grid_high=" +
                       value_text(cfg["grid_high"]));

  // DCA follow-ups 100% or more under the first buy would be planned at or below zero.
  auto s = finite_or(cfg, "dca_step_pct", std::nullopt);
  auto g = finite_or(cfg, "dca_step_scale", std::nullopt);
  // Guards the call below: dca_cover_of throws for a count outside 0 to 1000, whereas validation
  // has to report problems and not throw.
  bool m_ok = cfg.contains("dca_max_safety_orders") && whole_in(cfg["dca_max_safety_orders"], 0, 1000);
  if (s && g && m_ok) {
    // For example, a step of 0.05 with scale 2 and 5 follow-ups covers 0.05 × (1 + 2 + 4 + 8 + 16)
    // = 1.55, reported as 155%.
    double cover = dca_cover_of(cfg);
    if (cover >= 1)
      problems.push_back("DCA follow-ups would reach zero: the last buy would be " +
                         text::fixed(cover * 100, 0) + "% under the first (it must stay under 100%)");
  }
}

}  // namespace

Json defaults() {
  Json cfg = Json::object();
  for (const auto& row : rule_rows()) cfg[row["key"].get<std::string>()] = row["default"];
  return cfg;
}

void apply_fee_tier(Json& cfg) {
  std::string key = "tier1";
  if (cfg.contains("fee_tier")) {
    if (!cfg["fee_tier"].is_string()) return;
    key = cfg["fee_tier"].get<std::string>();
  }
  const FeeTier* tier = fee_tier(key);
  // A tier is judged by its maker rate alone, so one that has a maker rate must have a taker rate
  // too, as that is read without a test of its own.
  if (!tier || !tier->maker) return;
  cfg["maker_fee_pct"] = *tier->maker;
  cfg["taker_fee_pct"] = *tier->taker;
}

std::vector<std::string> validate(const Json& cfg) {
  std::vector<std::string> problems;
  // Returns at once because the row checks look up members by key, which needs an object.
  if (!cfg.is_object()) return {"settings must be a set of named values"};
  for (const auto& row : rule_rows()) check_row(row, cfg, problems);
  cross_checks(cfg, problems);
  return problems;
}

Json merged(const Json& overrides) {
  Json cfg = defaults();
  if (!overrides.is_null() && !overrides.is_object())
    throw ConfigError({"settings must be a set of named values"});
  if (overrides.is_object())
    for (auto it = overrides.begin(); it != overrides.end(); ++it) cfg[it.key()] = it.value();
  // Runs after the overrides so that it sees the chosen tier. Fees given in the overrides are
  // therefore replaced whenever that tier has rates of its own.
  apply_fee_tier(cfg);
  for (const char* key : {"rules_entry", "rules_exit"})
    if (cfg.contains(key)) cfg[key] = normalize_rules(cfg[key]);
  for (const auto& row : rule_rows()) {
    const std::string key = row["key"].get<std::string>();
    const std::string type = row["type"].get<std::string>();
    if (!cfg.contains(key)) continue;
    Json& v = cfg[key];
    // validate() accepts 14.0 for an int row, so without this step the returned record would keep
    // the float form.
    if (type == "int") store_whole(v);
    if ((type == "hours" || type == "days") && v.is_array())
      for (auto& member : v) store_whole(member);
  }
  auto problems = validate(cfg);
  if (!problems.empty()) throw ConfigError(std::move(problems));
  return cfg;
}

// With a step of 0.02, a scale of 1.5 and n = 2 the sum is 1 + 1.5 + 2.25 = 4.75, so the drop is
// 0.095. For a negative n the loop does not run and the result is 0.
double dca_drop(double step_pct, double step_scale, int64_t n) {
  double sum = 0;
  for (int64_t k = 0; k <= n; ++k) sum += std::pow(step_scale, static_cast<double>(k));
  return step_pct * sum;
}

double dca_cover_of(const Json& cfg) {
  double s = cfg.at("dca_step_pct").get<double>();
  double g = cfg.at("dca_step_scale").get<double>();
  double md = cfg.at("dca_max_safety_orders").get<double>();
  // Written as a negated range so that NaN is refused as well; this also bounds the loop in
  // dca_drop. Follow-ups count from 0, so the last of 5 is number 4, and a count of 0 asks for
  // number -1, which gives a depth of 0.
  if (!(md >= 0 && md <= 1000)) throw ValueError("dca_max_safety_orders must be a whole number from 0 to 1000");
  return dca_drop(s, g, static_cast<int64_t>(md) - 1);
}

}  // namespace qm::settings
