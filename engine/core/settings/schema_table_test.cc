/*
 * Checks the settings table as it is served, and the JSON texts it is built from, so that an edit
 * which breaks the row order, the field set or the form of a number fails here. Most tests walk
 * the served rows through rows() or pick one with row(), while others parse the raw texts again
 * and compare the two views. Positions matter: the 77 displayed settings come first and the six
 * rows of the group "quick" follow, so the slider test indexes the rows from 77.
 */
#include "engine/core/settings/schema_table.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/json.h"
#include "engine/core/settings/schema.h"

namespace qm::settings {
namespace {

// RowFieldsFollowTheRules moves through this list forwards only, so a new field has to be inserted
// at the place where the served rows carry it.
const std::vector<std::string> FIELD_ORDER = {
    "key", "group", "type", "label", "options", "min", "max", "step",
    "default", "engines", "mode", "sim_only", "help", "why", "terms"};

// The check runs from the rows to this set only: a row's term that is absent here fails, but an
// entry here that no row uses goes unnoticed.
const std::set<std::string> GLOSSARY_TERMS = {
    "candle", "long", "moving_average", "trend_cross", "momentum", "rsi",
    "atr", "breakout", "volume", "stop_loss", "take_profit", "trailing_stop",
    "drawdown", "maker_taker", "limit_market", "break_even", "slippage", "spot_futures",
    "leverage", "grid", "dca", "equity", "post_only"};

// The rows as served: each setting's rule and display texts together.
const Json& rows() { return SCHEMA(); }

// Throws for a missing key, so callers can index the result without a null check and
// EXPECT_NO_THROW can serve as an existence test.
const Json& row(const std::string& key) {
  for (const Json& r : rows())
    if (r["key"] == key) return r;
  throw std::out_of_range(key);
}

// quick_base shares the group but has no slider record, so it is held to the same help and why
// checks as an ordinary setting.
bool is_slider(const Json& r) { return r["group"] == "quick" && r["key"] != "quick_base"; }

TEST(SchemaTable, RowsInOrderWithUniqueKeys) {
  const Json& rs = rows();
  ASSERT_TRUE(rs.is_array());
  // The 77 displayed settings plus the 6 quick rows. Adding a displayed setting also changes the
  // 77 below and the offset in the slider test.
  ASSERT_EQ(rs.size(), 83u);
  EXPECT_EQ(rs.front()["key"], "pairs");
  EXPECT_EQ(rs.back()["key"], "quick_base");

  const std::vector<std::string> groups = {"market", "entry",     "filters", "exits", "sizing",
                                           "safety", "execution", "sim",     "quick"};
  std::set<std::string> keys;
  size_t group_at = 0, settings = 0;
  for (const Json& r : rs) {
    const std::string key = r.at("key");
    EXPECT_TRUE(keys.insert(key).second) << "duplicate " << key;
    // Groups come in one block each, in display order.
    while (group_at < groups.size() && r.at("group") != groups[group_at]) ++group_at;
    // group_at never moves back, so a row whose group was already passed runs it off the end: a
    // "market" row after an "entry" row matches nothing later and leaves group_at at 9.
    ASSERT_LT(group_at, groups.size()) << key << " is out of group order";
    if (r["group"] != "quick") ++settings;
  }
  EXPECT_EQ(settings, 77u);
  std::vector<std::string> quick;
  for (size_t i = 77; i < rs.size(); ++i) quick.push_back(rs[i]["key"]);
  EXPECT_EQ(quick, (std::vector<std::string>{"quick_size", "quick_picky", "quick_stop",
                                             "quick_profit", "quick_brakes", "quick_base"}));
}

TEST(SchemaTable, RowFieldsFollowTheRules) {
  for (const Json& r : rows()) {
    const std::string key = r["key"];
    SCOPED_TRACE(key);
    // Field order is a subsequence of the fixed list.
    auto next = FIELD_ORDER.begin();
    for (const auto& [field, value] : r.items()) {
      // Searching from just past the previous match makes this a subsequence test: key, group, min
      // passes, while min before group fails because group lies behind next.
      auto at = std::find(next, FIELD_ORDER.end(), field);
      ASSERT_NE(at, FIELD_ORDER.end()) << "field " << field << " unknown or out of order";
      next = at + 1;
    }
    const std::string type = r["type"];
    const bool bounded = type == "int" || type == "float" || type == "pct";
    for (const char* f : {"min", "max", "step"}) {
      // Checked both ways: a bounded type must carry all three limits and any other type must
      // carry none of them.
      EXPECT_EQ(r.contains(f), bounded) << f;
      if (r.contains(f)) {
        EXPECT_TRUE(text::is_number(r[f])) << f;
      }
    }
    EXPECT_EQ(r.contains("options"), type == "choice" || type == "multi");
    ASSERT_TRUE(r.contains("default"));
    // A slider's own text entry must lack help and why, yet its served row must have both, equal
    // to those of the slider record with the same key.
    if (is_slider(r)) {
      // Kept once, in the slider records.
      const Json texts = text::parse(SCHEMA_TEXTS_JSON)[key];
      EXPECT_FALSE(texts.contains("help"));
      EXPECT_FALSE(texts.contains("why"));
      bool found = false;
      for (const Json& slider : text::parse(QUICK_SLIDERS_JSON))
        if (slider["key"] == key) {
          found = true;
          EXPECT_EQ(r["help"], slider["help"]);
          EXPECT_EQ(r["why"], slider["why"]);
        }
      EXPECT_TRUE(found);
    } else {
      ASSERT_TRUE(r.contains("help") && r["help"].is_string());
      ASSERT_TRUE(r.contains("why") && r["why"].is_string());
      EXPECT_FALSE(r["help"].get<std::string>().empty());
      EXPECT_FALSE(r["why"].get<std::string>().empty());
    }
    ASSERT_TRUE(r.contains("terms") && r["terms"].is_array());
    for (const Json& t : r["terms"]) EXPECT_TRUE(GLOSSARY_TERMS.count(t.get<std::string>())) << t;
    if (r.contains("sim_only")) {
      // The field is a bare mark, either absent or true; an explicit false would fail.
      EXPECT_EQ(r["sim_only"], true);
    }
  }
}

// The rules and the display texts are one table kept in two parts: the same settings in
// the same order, each part with its own fields; the rule rows are the served rows
// without the texts.
TEST(SchemaTable, RulesAndTextsMakeOneTable) {
  const Json rules = text::parse(SCHEMA_ROWS_JSON);
  const Json texts = text::parse(SCHEMA_TEXTS_JSON);
  // The sizes are asserted before the loop because it walks the texts while indexing the rules and
  // the served rows with the same i.
  ASSERT_EQ(rules.size(), texts.size());
  ASSERT_EQ(rules.size(), rows().size());
  const std::set<std::string> text_fields = {"label", "help", "why", "terms"};
  size_t i = 0;
  for (const auto& [key, text_] : texts.items()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(rules[i]["key"], key);
    for (const auto& [field, value] : text_.items()) EXPECT_TRUE(text_fields.count(field)) << field;
    for (const auto& [field, value] : rules[i].items()) EXPECT_FALSE(text_fields.count(field)) << field;
    // A copy, since the served table is shared and const. Erasing a field that the row lacks does
    // nothing, so no check is needed first.
    Json served = rows()[i];
    for (const std::string& f : text_fields) served.erase(f);
    EXPECT_EQ(served, rules[i]);
    ++i;
  }
  EXPECT_EQ(rule_rows(), rules);
}

TEST(SchemaTable, ApplicabilityMarks) {
  std::vector<std::string> futures, sim_only;
  for (const Json& r : rows()) {
    if (r.contains("mode")) futures.push_back(r["key"]);
    if (r.contains("sim_only")) sim_only.push_back(r["key"]);
  }
  // Compared as ordered lists, so moving one of these rows past another fails just as adding or
  // dropping a mark does.
  EXPECT_EQ(futures, (std::vector<std::string>{"leverage", "funding_rate_pct_8h"}));
  EXPECT_EQ(sim_only,
            (std::vector<std::string>{"slippage_bps", "funding_rate_pct_8h", "sim_start_balance",
                                      "sim_realistic_fills", "sim_regime_split", "walk_forward"}));
  EXPECT_EQ(row("adx_min")["engines"], Json::parse(R"(["trend","breakout"])"));
  // Twelve volume tiers and "custom", the same number as FEE_TIERS holds.
  EXPECT_EQ(row("fee_tier")["options"].size(), 13u);
  EXPECT_EQ(row("fee_tier")["options"].back(), "custom");
}

// Whole and fractional numbers print differently in messages, so their form is data.
TEST(SchemaTable, NumberFormsMatchTheTable) {
  EXPECT_TRUE(row("ema_fast")["min"].is_number_integer());
  EXPECT_EQ(text::value_text(row("ema_fast")["min"]), "5");
  EXPECT_TRUE(row("max_exposure_pct")["max"].is_number_float());
  // The limit has to be written as 1.0 in the data; a plain 1 would be stored as an integer and
  // print without the fraction.
  EXPECT_EQ(text::value_text(row("max_exposure_pct")["max"]), "1.0");
  EXPECT_TRUE(row("cooldown_after_loss_min")["step"].is_number_integer());
  EXPECT_EQ(text::value_text(row("cooldown_after_loss_min")["step"]), "15");
  for (const char* f : {"min", "max", "step", "default"})
    EXPECT_TRUE(row("slippage_bps")[f].is_number_float()) << f;
  EXPECT_EQ(text::value_text(row("time_exit_min_profit_pct")["min"]), "-0.05");
  EXPECT_TRUE(row("position_usd")["default"].is_number_float());
  EXPECT_TRUE(row("quick_size")["min"].is_number_integer());
  EXPECT_EQ(row("quick_base")["default"], Json::object());
  EXPECT_EQ(row("allowed_hours")["default"].size(), 24u);
}

TEST(QuickTables, SlidersTargetSchemaRowsOnce) {
  const Json sliders = text::parse(QUICK_SLIDERS_JSON);
  ASSERT_EQ(sliders.size(), 5u);
  std::set<std::string> targets;
  size_t count = 0;
  for (size_t i = 0; i < sliders.size(); ++i) {
    const Json& s = sliders[i];
    SCOPED_TRACE(s["key"].get<std::string>());
    // Sliders stand in the same order as the quick rows: slider 0 pairs with row 77 (quick_size)
    // and slider 4 with row 81 (quick_brakes).
    EXPECT_EQ(s["key"], rows()[77 + i]["key"]);
    EXPECT_EQ(s["label"], rows()[77 + i]["label"]);
    std::vector<std::string> fields;
    for (const auto& [field, value] : s.items()) fields.push_back(field);
    EXPECT_EQ(fields, (std::vector<std::string>{"key", "label", "left", "right", "notches",
                                                "help", "why", "targets"}));
    EXPECT_EQ(s["notches"].size(), 5u);
    EXPECT_FALSE(s["help"].get<std::string>().empty());
    EXPECT_FALSE(s["why"].get<std::string>().empty());
    for (const Json& t : s["targets"]) {
      ++count;
      EXPECT_NO_THROW(row(t["key"])) << t["key"];
      // The set is shared by all the sliders, so a setting moved by two different sliders fails
      // here too.
      EXPECT_TRUE(targets.insert(t["key"]).second) << "duplicate target " << t["key"];
      EXPECT_TRUE(text::is_number(t["factor"]));
      EXPECT_EQ(t.contains("from1"), t["key"] == "volume_mult");
    }
  }
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(targets.size(), 30u);
  // The comparison is exact: the data must hold enough digits to parse to the same double as 1 /
  // 1.2, and a rounded 0.8333 would fail.
  EXPECT_EQ(sliders[1]["targets"][0]["factor"].get<double>(), 1 / 1.2);

  const Json text_ = text::parse(QUICK_TEXT_JSON);
  std::vector<std::string> keys;
  for (const auto& [k, v] : text_.items()) {
    keys.push_back(k);
    EXPECT_FALSE(v.get<std::string>().empty());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "intro", "idle", "money_live", "money_sim",
                                            "honest"}));
  EXPECT_EQ(text_["title"], "Quick adjust");
}

}  // namespace
}  // namespace qm::settings
