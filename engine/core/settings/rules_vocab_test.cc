/*
 * Checks the rule vocabulary in three stages: what normalize_rules fills in, which problems
 * validate_rules names, and how the tables look when served. Small helpers wrap a condition into a
 * full rule value, so a case spells out just the part it is about. Where the difference between 2
 * and 2.0 matters, the tests compare dumped text, because Json treats those numbers as equal. The
 * validation cases go in without normalising, as that would repair some of the mistakes under
 * test.
 */
#include "engine/core/settings/rules_vocab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/settings/record.h"

namespace qm::settings {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

Json cond(const Json& left, const char* op, const Json& right) { return rule(left, op, right); }
// Wraps a condition in a set and the set in a list. The explicit array calls keep the nested
// braces from being read as something other than two lists.
Json one(const Json& c) { return Json::array({Json::array({c})}); }
// Has no ago on purpose: validation accepts that, and normalising adds a 0.
const Json PRICE = {{"ind", "price"}};

TEST(RulesVocab, DefaultsNormaliseAndValidate) {
  Json cfg = merged(Json::object());
  Json want_entry = Json::parse(R"([[
    {"left":{"ind":"price","ago":0},"op":">","right":{"ind":"sma","n":200,"ago":0}},
    {"left":{"ind":"rsi","n":3,"ago":0},"op":"<","right":{"ind":"value","v":10}}]])");
  EXPECT_EQ(cfg["rules_entry"], want_entry);
  // Compared as text, which fixes key order and number format along with the values.
  EXPECT_EQ(text::dump(cfg["rules_exit"]),
            R"([[{"left":{"ind":"price","ago":0},"op":">","right":{"ind":"sma","n":20,"ago":0}}]])");
  EXPECT_THAT(validate_rules("rules_entry", cfg["rules_entry"]), IsEmpty());
}

TEST(RulesVocab, NormaliseFillsAndRoundsParameters) {
  // Sends one left side through the whole of normalize_rules and digs it out again from the first
  // condition of the first set.
  auto norm_left = [](const Json& left) {
    return normalize_rules(one(cond(left, ">", PRICE)))[0][0]["left"];
  };
  EXPECT_EQ(norm_left({{"ind", "sma"}}), Json::parse(R"({"ind":"sma","n":50,"ago":0})"));
  // The pair 14.5 and 15.5 shows that ties go to the even number: rounding halves up would give 15
  // for the first.
  EXPECT_EQ(norm_left({{"ind", "rsi"}, {"n", 14.5}})["n"], 14);
  EXPECT_EQ(norm_left({{"ind", "rsi"}, {"n", 15.5}})["n"], 16);
  Json bb = norm_left({{"ind", "bb_upper"}, {"k", 2}});
  EXPECT_TRUE(bb["k"].is_number_float());
  EXPECT_EQ(text::dump(bb), R"({"ind":"bb_upper","n":20,"k":2.0,"ago":0})");
  // A key the indicator does not have is dropped.
  EXPECT_EQ(norm_left({{"ind", "price"}, {"extra", 1}}), Json::parse(R"({"ind":"price","ago":0})"));
  EXPECT_EQ(norm_left({{"ind", "ema"}, {"ago", 2.7}})["ago"], 2);
  // Read as text because -0.0 equals 0 as a number; a leftover minus sign would go unnoticed
  // otherwise.
  EXPECT_EQ(text::dump(norm_left({{"ind", "ema"}, {"ago", -0.5}})["ago"]), "0");
  EXPECT_EQ(norm_left({{"ind", "value"}, {"v", 3}, {"ago", 4}}), Json::parse(R"({"ind":"value","v":3})"));
  EXPECT_EQ(norm_left({{"ind", "value"}}), Json::parse(R"({"ind":"value","v":0})"));
  // With an unknown indicator nothing is filled in, not even ago, and n stays.
  EXPECT_EQ(norm_left({{"ind", "nope"}, {"n", 1}}), Json::parse(R"({"ind":"nope","n":1})"));
  EXPECT_EQ(norm_left({{"ind", "sma"}, {"n", 1e300}})["n"], 1e300);  // kept, validate names it
  // What cannot be read stays in place; the input is not changed.
  Json odd = Json::array({"x", Json::array({1, cond("left", ">", PRICE)})});
  // A copy taken beforehand, to prove that normalising does not write to its argument.
  Json before = odd;
  Json got = normalize_rules(odd);
  EXPECT_EQ(odd, before);
  EXPECT_EQ(got[0], "x");
  EXPECT_EQ(got[1][0], 1);
  EXPECT_EQ(got[1][1]["left"], "left");
  EXPECT_EQ(normalize_rules("text"), "text");
}

TEST(RulesVocab, ValidateNamesEachProblem) {
  const Json sma500 = {{"ind", "sma"}, {"n", 500}, {"ago", 0}};
  const Json v10 = {{"ind", "value"}, {"v", 10}};
  Json nine = Json::array();
  // One more than the eight conditions allowed. Each is good in itself, so the count is the single
  // problem reported.
  for (int i = 0; i < 9; ++i) nine.push_back(cond(PRICE, ">", v10));
  Json six = Json::array();
  // One more than the five sets allowed, again with nothing else wrong.
  for (int i = 0; i < 6; ++i) six.push_back(Json::array({cond(PRICE, ">", v10)}));

  // The expected list is complete: the "=" case has a junk right side as well, yet only the
  // comparison is named. An sma without n fails here, though normalising would have given it 50.
  struct Case {
    const char* key;
    Json value;
    std::vector<std::string> want;
  } cases[] = {
      {"rules_entry", "x", {"rules_entry must be a list of sets"}},
      {"rules_entry", Json::array({Json::array()}), {"rules_entry set 1 is empty"}},
      {"rules_entry", six, {"rules_entry: at most 5 sets"}},
      {"rules_entry", Json::array({nine}), {"rules_entry set 1: at most 8 conditions"}},
      {"rules_exit", one(cond(PRICE, "=", "junk")), {"rules_exit set 1 condition 1: unknown comparison"}},
      {"rules_entry", one(cond(sma500, ">", PRICE)),
       {"rules_entry set 1 condition 1: Average price (simple) candles must be 2–300"}},
      {"rules_entry", one(cond({{"ind", "rsi"}, {"n", 1}}, ">", v10)),
       {"rules_entry set 1 condition 1: RSI (0–100) candles must be 2–50"}},
      {"rules_entry", one(cond({{"ind", "bb_upper"}, {"n", 20}, {"k", 5.0}}, "<", PRICE)),
       {"rules_entry set 1 condition 1: Upper Bollinger band widths must be 1.0–4.0"}},
      {"rules_entry", one(cond({{"ind", "ema"}, {"n", 20}, {"ago", 51}}, ">", PRICE)),
       {"rules_entry set 1 condition 1: 'candles ago' must be 0–50"}},
      {"rules_entry", one(cond({{"ind", "ema"}, {"n", 20}, {"ago", 2.0}}, ">", PRICE)),
       {"rules_entry set 1 condition 1: 'candles ago' must be 0–50"}},
      {"rules_entry", one(cond(PRICE, ">", {{"ind", "value"}, {"v", "10"}})),
       {"rules_entry set 1 condition 1: the number on the right is not a number"}},
      {"rules_entry", one(cond(PRICE, ">", {{"ind", "value"}, {"v", 2e12}})),
       {"rules_entry set 1 condition 1: the number on the right is not a number"}},
      {"rules_entry", one(cond(v10, "crosses_above", v10)),
       {"rules_entry set 1 condition 1: compares two fixed numbers, so it never changes"}},
      {"rules_entry", one(cond("price", ">", v10)), {"rules_entry set 1 condition 1: unknown left side"}},
      {"rules_entry", one(cond({{"ind", "sma"}}, ">", PRICE)),
       {"rules_entry set 1 condition 1: Average price (simple) candles must be 2–300"}},
      {"rules_entry", Json::array({Json::array({cond(PRICE, ">", v10)}), "x"}), {"rules_entry set 2 is empty"}},
  };
  // Compares whole lists, so an extra problem or a different order fails too.
  for (const auto& c : cases) EXPECT_EQ(validate_rules(c.key, c.value), c.want) << c.value.dump();
  // The two steps together: ago 2.7 becomes the integer 2 and n is filled with 20, after which
  // nothing is left to report.
  EXPECT_THAT(validate_rules("rules_entry", normalize_rules(one(cond({{"ind", "ema"}, {"ago", 2.7}}, ">", PRICE)))),
              IsEmpty());
}

TEST(RulesVocab, ServedTables) {
  Json inds = rule_indicators_json();
  ASSERT_EQ(inds.size(), 20u);
  EXPECT_EQ(inds.begin().key(), "price");
  // The text shows n with whole bounds and k with a point, a difference that comparing values
  // would miss.
  EXPECT_EQ(text::dump(inds["bb_upper"]["params"]),
            R"([{"key":"n","label":"candles","min":5,"max":100,"step":1,"default":20},)"
            R"({"key":"k","label":"widths","min":1.0,"max":4.0,"step":0.1,"default":2.0}])");
  EXPECT_EQ(inds["dist_sma_pct"]["hint"], -5);
  // An indicator without a hint must lack the key, not carry a null.
  EXPECT_FALSE(inds["price"].contains("hint"));
  EXPECT_EQ(text::dump(rule_limits_json()), R"({"sets":5,"conditions":8,"ago_max":50})");
  EXPECT_EQ(rule_ops_json()["crosses_below"], "crosses below");
}

}  // namespace
}  // namespace qm::settings
