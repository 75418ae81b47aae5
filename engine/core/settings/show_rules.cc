/*
 * Decides from a fixed table whether a setting applies to a given record. setting_shown() finds
 * the rule that lists the key and has holds() judge its conditions; the rule passes when at least
 * one alternative has all of its conditions met.
 */
#include "engine/core/settings/show_rules.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qm::settings {
namespace {

using enum ShowTest;

// A missing member reads as null, so it fails kIs, kOn and kAboveZero but passes kIsNot. A value
// of the wrong type is handled the same way and does not throw.
bool holds(const ShowCondition& c, const Json& cfg, bool live) {
  static const Json absent;
  const auto it = c.member.empty() ? cfg.end() : cfg.find(std::string(c.member));
  const Json& v = it == cfg.end() ? absent : *it;
  const bool is_value = v.is_string() && v.get_ref<const std::string&>() == c.value;
  switch (c.test) {
    case kIs: return is_value;
    case kIsNot: return !is_value;
    case kOn: return v.is_boolean() && v.get<bool>();
    // The type is tested first because get<double>() throws on text.
    case kAboveZero: return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0;
    case kLive: return live;
  }
  return false;
}

}  // namespace

// Each row nests settings, alternatives, then the conditions of one alternative. For example,
// position_pct shows when sizing_mode is "fixed_pct", or when it is "risk" while sl_mode is "off".
const std::vector<ShowRule>& SHOW_RULES() {
  static const std::vector<ShowRule> rules = {
      {{"sl_pct"}, {{{kIs, "sl_mode", "fixed"}}, {{kIs, "entry_engine", "dca"}, {kIsNot, "sl_mode", "off"}}}},
      {{"sl_atr_len", "sl_atr_mult"}, {{{kIs, "sl_mode", "atr"}}}},
      {{"trail_arm_pct", "trail_pct"}, {{{kOn, "trail_enabled"}}}},
      {{"time_exit_min_profit_pct"}, {{{kAboveZero, "time_exit_hours"}}}},
      {{"trend_filter_len"}, {{{kIsNot, "trend_filter", "off"}}}},
      {{"vol_min_pct", "vol_max_pct"}, {{{kOn, "vol_filter"}}}},
      {{"adx_min"}, {{{kOn, "require_adx"}}}},
      {{"volume_mult"}, {{{kOn, "volume_confirm"}}}},
      {{"risk_per_trade_pct"}, {{{kIs, "sizing_mode", "risk"}}}},
      {{"position_pct"}, {{{kIs, "sizing_mode", "fixed_pct"}}, {{kIs, "sizing_mode", "risk"}, {kIs, "sl_mode", "off"}}}},
      {{"position_usd"}, {{{kIs, "sizing_mode", "fixed_usd"}}}},
      {{"leverage", "funding_rate_pct_8h"}, {{{kIs, "market_mode", "futures"}}}},
      {{"maker_fee_pct", "taker_fee_pct"}, {{{kIs, "fee_tier", "custom"}}}},
      {{"live_budget_usd"}, {{{kLive}}}},
      {{"exit_on_opposite_signal"}, {{{kIsNot, "entry_engine", "rules"}}}},
  };
  return rules;
}

std::string_view show_test_name(ShowTest test) {
  switch (test) {
    case kIs: return "is";
    case kIsNot: return "is_not";
    case kOn: return "on";
    case kAboveZero: return "above_zero";
    case kLive: return "live";
  }
  return "";
}

bool setting_shown(std::string_view key, const Json& cfg, bool live) {
  for (const ShowRule& rule : SHOW_RULES()) {
    if (std::find(rule.settings.begin(), rule.settings.end(), key) == rule.settings.end()) continue;
    // The first rule that lists the key settles the answer, so a second rule for the same key
    // would have no effect.
    return std::any_of(rule.any_of.begin(), rule.any_of.end(), [&](const auto& all) {
      return std::all_of(all.begin(), all.end(), [&](const ShowCondition& c) { return holds(c, cfg, live); });
    });
  }
  return true;
}

}  // namespace qm::settings
