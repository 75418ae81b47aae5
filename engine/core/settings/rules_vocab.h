// The rule-set vocabulary (indicators, scales, comparisons, limits) that the rule builder
// offers, and the two functions every rule-set value passes through: normalize_rules
// fills in parameters, validate_rules names the problems in plain English.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace qm::settings {

// One parameter of an indicator: n (whole candles) or k (band width).
struct RuleParam {
  std::string_view key;
  std::string_view label;
  double min, max, step, def;
  bool whole;  // n is written as a whole number, k always with a point
};

struct RuleIndicator {
  std::string_view id, group, scale, label, short_text, help;
  std::optional<double> hint;
  std::vector<RuleParam> params;
};

struct RuleLimitsT {
  int sets = 5;
  int conditions = 8;
  int ago_max = 50;
};
inline constexpr RuleLimitsT RULE_LIMITS{};

// The indicator rows in menu order.
const std::vector<RuleIndicator>& RULE_INDICATORS();
// The row of an indicator id, or nullptr.
const RuleIndicator* rule_indicator(std::string_view id);
// Comparisons in order, with their phrases.
const std::vector<std::pair<std::string_view, std::string_view>>& RULE_OPS();
// Scales in order, with what kind of number each gives.
const std::vector<std::pair<std::string_view, std::string_view>>& RULE_SCALES();

// The four tables as served with the settings description (keys as above, in order).
Json rule_indicators_json();
Json rule_scales_json();
Json rule_ops_json();
Json rule_limits_json();

// Builds one condition {left, op, right}.
Json rule(const Json& left, std::string_view op, const Json& right);

// The normal form of a rule value; never fails, leaves what it cannot read in place.
Json normalize_rules(const Json& value);

// Problems of a rule value for the setting `key`, in the order found; empty when good.
std::vector<std::string> validate_rules(std::string_view key, const Json& value);

}  // namespace qm::settings
