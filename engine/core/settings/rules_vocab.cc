/*
 * Holds the table of indicators that rules can use and turns rule values into a checked form. A
 * rule value is a list of sets, each set a list of conditions, and a condition has a left side, a
 * comparison and a right side. normalize_rules rewrites the sides through normalize_operand, then
 * validate_rules reports what is still wrong; both look indicators up in the same static table, so
 * parameter defaults and bounds live in one place. Run them in that order, because validation
 * expects parameters to be filled in and offsets to be integers. The *_json functions serve the
 * same tables as Json.
 */
#include "engine/core/settings/rules_vocab.h"

#include <cmath>

namespace qm::settings {
namespace {

// The step of 1 is more than a slider hint: normalize_operand rounds a parameter to a whole number
// when its step is exactly 1.
RuleParam n_param(double def, double lo = 2, double hi = 300) {
  return RuleParam{"n", "candles", lo, hi, 1, def, true};
}
// With whole false, the bounds are written 1.0 and 4.0, and the step of 0.1 keeps
// normalize_operand from rounding a given width.
const RuleParam K_PARAM{"k", "widths", 1.0, 4.0, 0.1, 2.0, false};

const char* const PRICE_AVG = "Price and averages";
const char* const BANDS = "Highs, lows and bands";
const char* const GAUGES = "Gauges";
const char* const MOVES = "Movement and volume (%, ×)";

// Row fields run id, group, scale, label, short text, help, hint, parameters. The n_param
// arguments are default, lowest, highest, so n_param(20, 5, 100) starts at 20 and allows 5 to 100.
// Marks such as {n} stay in the short texts as written; nothing here replaces them. The id "value"
// is tested by name in the code below, so renaming that row means changing those tests too.
std::vector<RuleIndicator> build_indicators() {
  return {
      {"price", PRICE_AVG, "price", "Price", "price",
       "The closing price of the candle.", std::nullopt, {}},
      {"high", PRICE_AVG, "price", "Candle high", "the candle's high",
       "The highest price reached during the candle.", std::nullopt, {}},
      {"low", PRICE_AVG, "price", "Candle low", "the candle's low",
       "The lowest price reached during the candle.", std::nullopt, {}},
      {"sma", PRICE_AVG, "price", "Average price (simple)", "SMA({n})",
       "The plain average of the last so-many closing prices.", std::nullopt, {n_param(50)}},
      {"ema", PRICE_AVG, "price", "Average price (quick)", "EMA({n})",
       "An average of recent closing prices that weighs the newest ones more, so it turns sooner.",
       std::nullopt, {n_param(20)}},
      {"highest", BANDS, "price", "Highest high before this", "the {n}-candle high",
       "The highest price of the previous so-many candles, not counting this one.", std::nullopt,
       {n_param(20, 2, 200)}},
      {"lowest", BANDS, "price", "Lowest low before this", "the {n}-candle low",
       "The lowest price of the previous so-many candles, not counting this one.", std::nullopt,
       {n_param(20, 2, 200)}},
      {"bb_upper", BANDS, "price", "Upper Bollinger band", "the upper band ({n}, {k})",
       "The average price plus a few widths of its usual spread; price up here is stretched high.",
       std::nullopt, {n_param(20, 5, 100), K_PARAM}},
      {"bb_lower", BANDS, "price", "Lower Bollinger band", "the lower band ({n}, {k})",
       "The average price minus a few widths of its usual spread; price down here is stretched low.",
       std::nullopt, {n_param(20, 5, 100), K_PARAM}},
      {"vwap", PRICE_AVG, "price", "Day's average traded price", "VWAP",
       "The average price paid since midnight UTC, weighted by volume; it only means something "
       "on candles shorter than a day.",
       std::nullopt, {}},
      {"rsi", GAUGES, "gauge", "RSI (0–100)", "RSI({n})",
       "How hard the price was pushed lately: under 30 is often called oversold, over 70 overbought.",
       30.0, {n_param(14, 2, 50)}},
      {"adx", GAUGES, "gauge", "Momentum strength (ADX, 0–100)", "ADX({n})",
       "How strongly the price is trending, up or down; under about 20 it is drifting.", 20.0,
       {n_param(14, 5, 50)}},
      {"atr_pct", MOVES, "pct", "Typical move per candle (%)", "the typical move ({n})",
       "How far the price usually travels in one candle, as a percent of the price.", 3.0,
       {n_param(14, 5, 50)}},
      {"change_pct", MOVES, "pct", "Change over N candles (%)", "the {n}-candle change %",
       "How much the price changed against so-many candles ago, in percent.", 5.0,
       {n_param(1, 1, 200)}},
      {"dist_sma_pct", MOVES, "pct", "Distance from the average (%)", "distance from SMA({n}) %",
       "How far the price sits above (positive) or below (negative) its simple average, in percent.",
       -5.0, {n_param(20)}},
      {"volume_ratio", MOVES, "ratio", "Volume vs its average (×)",
       "volume ÷ its {n}-candle average",
       "This candle's traded volume divided by its recent average; 2 means twice the usual.", 1.5,
       {n_param(20, 5, 100)}},
      {"macd", GAUGES, "macd", "MACD line (12/26)", "MACD",
       "The 12-candle minus the 26-candle quick average; above 0 the short-term trend is up.", 0.0,
       {}},
      {"macd_signal", GAUGES, "macd", "MACD signal line (9)", "the MACD signal",
       "A 9-candle average of the MACD line, slower and smoother.", 0.0, {}},
      {"macd_hist", GAUGES, "macd", "MACD histogram", "the MACD histogram",
       "The MACD line minus its signal line; it turns positive as momentum picks up.", 0.0, {}},
      {"value", "A number", "number", "A number", "{v}", "A fixed number that you type in.",
       std::nullopt, {}},
  };
}

// The cast drops any fraction, so whole may be true only for figures that have none. The callers
// pass figures from the table, which are small enough to cast.
Json bound_json(double v, bool whole) {
  return whole ? Json(static_cast<long long>(v)) : Json(v);
}

// Gives messages the same look as the served bounds: "2" for a candle count, "1.0" for a width.
std::string bound_text(double v, bool whole) { return text::value_text(bound_json(v, whole)); }

// A double that is a whole number small enough to hold as an integer exactly.
bool integral_in_range(double v) { return std::isfinite(v) && std::fabs(v) <= 1e15; }

// Expects a value that is already rounded or truncated, since the cast would silently drop a
// fraction. Beyond 1e15, or when not finite, the double is kept: casting 1e300 to an integer is
// undefined, and validate_rules can still refuse the value by range.
Json as_whole(double v) {
  return integral_in_range(v) ? Json(static_cast<long long>(v)) : Json(v);
}

// Builds the side afresh in a fixed key order (ind, parameters, ago), which also drops keys the
// indicator does not have. A side whose indicator cannot be found is returned untouched, so that
// validate_rules can name it.
Json normalize_operand(const Json& side) {
  if (!side.is_object() || !side.contains("ind") || !side["ind"].is_string()) return side;
  const RuleIndicator* row = rule_indicator(side["ind"].get_ref<const std::string&>());
  if (!row) return side;
  Json out = Json::object();
  out["ind"] = row->id;
  // A fixed number has no history, so a given ago is dropped here. A missing v becomes 0, while a
  // v of the wrong type is kept for validate_rules.
  if (row->id == "value") {
    out["v"] = side.contains("v") ? side["v"] : Json(0);
    return out;
  }
  for (const auto& p : row->params) {
    std::string key(p.key);
    // An absent parameter takes the table's default: an ema without n gets 20.
    if (!side.contains(key)) {
      out[key] = bound_json(p.def, p.whole);
      continue;
    }
    const Json& given = side[key];
    // Text, null or true is passed on as given; replacing it with the default would hide the
    // mistake from validate_rules.
    if (!given.is_number()) {
      out[key] = given;
    } else if (p.step == 1) {
      out[key] = as_whole(std::nearbyint(given.get<double>()));  // ties to even
    } else {
      // Stored as a double even when given as 2, so that it is written 2.0.
      out[key] = given.get<double>();
    }
  }
  if (!side.contains("ago")) {
    out["ago"] = 0;
  } else if (side["ago"].is_number()) {
    // Cuts towards zero, so 2.7 becomes 2. An offset of -1.5 becomes -1, still negative, and
    // validate_rules refuses it. Storing an integer matters, because validation turns down 2.0 as
    // a float.
    out["ago"] = as_whole(std::trunc(side["ago"].get<double>()) + 0.0);  // -0.5 -> 0
  } else {
    out["ago"] = side["ago"];
  }
  return out;
}

// Takes any Json, including text or null, and tests for an object before looking up the key.
bool is_value_operand(const Json& side) {
  return side.is_object() && side.contains("ind") && side["ind"] == "value";
}

}  // namespace

// Built on the first call and never changed afterwards, so pointers to its rows stay good while
// the program runs.
const std::vector<RuleIndicator>& RULE_INDICATORS() {
  static const std::vector<RuleIndicator> rows = build_indicators();
  return rows;
}

// Compares ids exactly, case included. The pointer leads into the shared table, so callers must
// not free it.
const RuleIndicator* rule_indicator(std::string_view id) {
  for (const auto& row : RULE_INDICATORS())
    if (row.id == id) return &row;
  return nullptr;
}

// validate_rules accepts exactly the first members of these pairs, so a comparison added here
// passes validation at once.
const std::vector<std::pair<std::string_view, std::string_view>>& RULE_OPS() {
  static const std::vector<std::pair<std::string_view, std::string_view>> ops = {
      {">", "is above"},
      {"<", "is below"},
      {"crosses_above", "crosses above"},
      {"crosses_below", "crosses below"}};
  return ops;
}

const std::vector<std::pair<std::string_view, std::string_view>>& RULE_SCALES() {
  static const std::vector<std::pair<std::string_view, std::string_view>> scales = {
      {"price", "a price"},    {"gauge", "a 0–100 reading"}, {"pct", "a percentage"},
      {"ratio", "a ratio"},    {"macd", "a MACD value"},     {"number", "a number"}};
  return scales;
}

Json rule_indicators_json() {
  Json out = Json::object();
  for (const auto& row : RULE_INDICATORS()) {
    Json r = Json::object();
    r["group"] = row.group;
    r["scale"] = row.scale;
    r["label"] = row.label;
    r["short"] = row.short_text;
    r["help"] = row.help;
    // A row without a hint gets no hint key at all, rather than a null.
    if (row.hint) {
      double h = *row.hint;
      // Whole hints are served without a point: -5.0 goes out as -5, while 1.5 stays 1.5.
      r["hint"] = integral_in_range(h) && h == std::trunc(h) ? Json(static_cast<long long>(h)) : Json(h);
    }
    Json params = Json::array();
    for (const auto& p : row.params) {
      Json pj = Json::object();
      pj["key"] = p.key;
      pj["label"] = p.label;
      // All four figures follow the parameter's whole flag, so n gives 2 and 300 where k gives 1.0
      // and 4.0.
      pj["min"] = bound_json(p.min, p.whole);
      pj["max"] = bound_json(p.max, p.whole);
      pj["step"] = bound_json(p.step, p.whole);
      pj["default"] = bound_json(p.def, p.whole);
      params.push_back(pj);
    }
    r["params"] = params;
    out[std::string(row.id)] = r;
  }
  return out;
}

Json rule_scales_json() {
  Json out = Json::object();
  for (const auto& [k, v] : RULE_SCALES()) out[std::string(k)] = v;
  return out;
}

Json rule_ops_json() {
  Json out = Json::object();
  for (const auto& [k, v] : RULE_OPS()) out[std::string(k)] = v;
  return out;
}

Json rule_limits_json() {
  Json out = Json::object();
  out["sets"] = RULE_LIMITS.sets;
  out["conditions"] = RULE_LIMITS.conditions;
  out["ago_max"] = RULE_LIMITS.ago_max;
  return out;
}

// Checks nothing: an unknown comparison or a malformed side is stored as given and comes to light
// in validate_rules.
Json rule(const Json& left, std::string_view op, const Json& right) {
  Json c = Json::object();
  c["left"] = left;
  c["op"] = op;
  c["right"] = right;
  return c;
}

// Works on copies and leaves its argument as it was. Sets and conditions that cannot be read keep
// their place, so the set and condition numbers in later messages still match what was entered.
Json normalize_rules(const Json& value) {
  if (!value.is_array()) return value;
  Json out = Json::array();
  for (const auto& set : value) {
    if (!set.is_array()) {
      out.push_back(set);
      continue;
    }
    Json nset = Json::array();
    for (const auto& cond : set) {
      if (!cond.is_object()) {
        nset.push_back(cond);
        continue;
      }
      // Starts from a copy so that op and other keys survive; just the two sides are rewritten,
      // and a missing side is not invented.
      Json c = cond;
      if (c.contains("left")) c["left"] = normalize_operand(c["left"]);
      if (c.contains("right")) c["right"] = normalize_operand(c["right"]);
      nset.push_back(std::move(c));
    }
    out.push_back(std::move(nset));
  }
  return out;
}

// Collects problems instead of stopping at the first, apart from the two early returns below,
// where the value is no list or has too many sets to go through.
std::vector<std::string> validate_rules(std::string_view key_view, const Json& value) {
  std::string key(key_view);
  std::vector<std::string> problems;
  if (!value.is_array()) return {key + " must be a list of sets"};
  if (value.size() > static_cast<size_t>(RULE_LIMITS.sets))
    return {key + ": at most " + std::to_string(RULE_LIMITS.sets) + " sets"};

  const std::string ago_range = "0–" + std::to_string(RULE_LIMITS.ago_max);
  for (size_t i = 0; i < value.size(); ++i) {
    const Json& set = value[i];
    // Counts from 1 for the reader, so index 0 is called set 1.
    std::string set_name = key + " set " + std::to_string(i + 1);
    // A set that is not a list, such as plain text, gets the same message as an empty one.
    if (!set.is_array() || set.empty()) {
      problems.push_back(set_name + " is empty");
      continue;
    }
    // No continue here: the conditions are still checked one by one, including those past the
    // limit.
    if (set.size() > static_cast<size_t>(RULE_LIMITS.conditions))
      problems.push_back(set_name + ": at most " + std::to_string(RULE_LIMITS.conditions) +
                         " conditions");
    for (size_t j = 0; j < set.size(); ++j) {
      const Json& cond = set[j];
      std::string where = set_name + " condition " + std::to_string(j + 1);
      bool op_ok = false;
      if (cond.is_object() && cond.contains("op") && cond["op"].is_string())
        for (const auto& [op, phrase] : RULE_OPS())
          if (cond["op"] == op) op_ok = true;
      // Stops before the sides are read, so a condition with a bad comparison yields one message
      // even when a side is wrong too. It also guarantees that cond is an object from here on.
      if (!op_ok) {
        problems.push_back(where + ": unknown comparison");
        continue;
      }
      bool sides_known = true;
      for (const char* side_name : {"left", "right"}) {
        std::string side_word = side_name;
        // The contains test has to come first, because reading a missing key from a const Json is
        // undefined; it does not return null.
        const Json* side = cond.contains(side_name) ? &cond[side_name] : nullptr;
        const RuleIndicator* row = nullptr;
        if (side && side->is_object() && side->contains("ind") && (*side)["ind"].is_string())
          row = rule_indicator((*side)["ind"].get_ref<const std::string&>());
        if (!row) {
          problems.push_back(where + ": unknown " + side_word + " side");
          sides_known = false;
          continue;
        }
        // The limit of 1e12 holds in both directions, so 2e12 is refused with the same message as
        // the text "10". The continue skips parameters and ago, which a fixed number does not
        // have.
        if (row->id == "value") {
          const Json* v = side->contains("v") ? &(*side)["v"] : nullptr;
          bool ok = v && v->is_number() && std::isfinite(v->get<double>()) &&
                    std::fabs(v->get<double>()) <= 1e12;
          if (!ok) problems.push_back(where + ": the number on the " + side_word + " is not a number");
          continue;
        }
        for (const auto& p : row->params) {
          std::string pk(p.key);
          const Json* pv = side->contains(pk) ? &(*side)[pk] : nullptr;
          // A missing parameter counts as a problem here; filling it in and rounding n is up to
          // normalize_rules. Both bounds are allowed values.
          bool ok = pv && pv->is_number();
          if (ok) {
            double d = pv->get<double>();
            ok = std::isfinite(d) && d >= p.min && d <= p.max;
          }
          if (!ok)
            problems.push_back(where + ": " + std::string(row->label) + " " + std::string(p.label) +
                               " must be " + bound_text(p.min, p.whole) + "–" +
                               bound_text(p.max, p.whole));
        }
        // A missing ago is accepted, unlike a missing parameter. The stored type counts: 2 passes
        // but 2.0 does not.
        if (side->contains("ago")) {
          const Json& ago = (*side)["ago"];
          bool ok = (ago.is_number_integer() || ago.is_number_unsigned()) &&
                    ago.get<double>() >= 0 && ago.get<double>() <= RULE_LIMITS.ago_max;
          if (!ok) problems.push_back(where + ": 'candles ago' must be " + ago_range);
        }
      }
      // sides_known must be tested first, since it proves that both keys exist before they are
      // read.
      if (sides_known && is_value_operand(cond["left"]) && is_value_operand(cond["right"]))
        problems.push_back(where + ": compares two fixed numbers, so it never changes");
    }
  }
  return problems;
}

}  // namespace qm::settings
