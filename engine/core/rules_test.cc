/*
 * Builds small candle lists with known closes and checks what rule sets, conditions and operands
 * answer at given bars, with expected values worked out by hand or taken from the whole-series
 * indicator functions. Helpers write operands and conditions as Json, and each test feeds them
 * through a SeriesCache into the class it probes. The cache refers to the candles, so each test
 * declares its candle list first and keeps it alive while the cache is in use. Malformed input is
 * judged by the exact text of the ValueError thrown while the rule is being built.
 */
#include "engine/core/rules.h"

#include <climits>

#include <gtest/gtest.h>

#include "engine/core/errors.h"

namespace qm {
namespace {

// Candles from closes (high = close + 1, low = close - 1), one hour apart.
Candles from_closes(const std::vector<double>& closes, double volume = 1) {
  // The open equals the close, and times start at 0. The fields are filled by position, so a
  // change to the candle's field order would silently shift these values.
  Candles out;
  for (size_t i = 0; i < closes.size(); ++i)
    out.push_back({static_cast<int64_t>(i) * 3600, closes[i], closes[i] + 1, closes[i] - 1,
                   closes[i], volume});
  return out;
}

Json value(double v) { return {{"ind", "value"}, {"v", v}}; }
Json ind(const char* name, int n = 0, int ago = 0) {
  Json o{{"ind", name}};
  // An n of 0 is left out of the object, which suits indicators without a period. A test that
  // needs an explicit zero, such as the malformed sma one, has to write its Json by hand.
  if (n) o["n"] = n;
  o["ago"] = ago;
  return o;
}
Json cond(Json left, const char* op, Json right) {
  return {{"left", std::move(left)}, {"op", op}, {"right", std::move(right)}};
}

// Building the rule is enough to bring out an error, since operands are checked in the
// constructors; no bar is read. An empty result means the rule was accepted, and an exception of
// another kind escapes and fails the test.
std::string error_of(const Json& rule, const Candles& c) {
  SeriesCache cache(c);
  try {
    RuleSet r(rule, cache);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(Rules, WarmUpMakesAConditionFalse) {
  // RSI(3) under 10 with fewer than four candles: no value anywhere.
  const Candles c = from_closes({10, 9, 8});
  SeriesCache cache(c);
  RuleSet r(Json::array({Json::array({cond(ind("rsi", 3), "<", value(10))})}), cache);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.true_at(i));
  // change_pct with n 1 has no value at index 0.
  Operand change(ind("change_pct", 1), cache);
  EXPECT_FALSE(change.at(0));
  // From 10 to 9 is a change of -10, so results are in percent and not fractions.
  EXPECT_DOUBLE_EQ(change.at(1).value(), -10);
}

TEST(Rules, CrossOverAFixedNumber) {
  const Candles c = from_closes({99, 100, 101, 102, 99, 103});
  SeriesCache cache(c);
  // The cross needs a close strictly above 100: bar 1 goes from 99 to exactly 100 and does not
  // count, which leaves the crossing to bar 2.
  Condition x(cond(ind("price"), "crosses_above", value(100)), cache);
  Condition y(cond(ind("price"), "crosses_below", value(100)), cache);
  std::vector<bool> above, below;
  for (int i = 0; i < 6; ++i) {
    above.push_back(x.true_at(i));
    below.push_back(y.true_at(i));
  }
  // At 2: from 100 (at or under) to 101; again at 5 after 99. Never at bar 0.
  EXPECT_EQ(above, (std::vector<bool>{false, false, true, false, false, true}));
  // The only fall through 100 is from 102 at bar 3 to 99 at bar 4.
  EXPECT_EQ(below, (std::vector<bool>{false, false, false, false, true, false}));
  // Indices outside the list read nothing, at any distance.
  for (int64_t i : {int64_t{-1}, int64_t{6}, INT64_MIN, INT64_MAX}) {
    // A cross also reads bar i - 1, so INT64_MIN checks that stepping back from the lowest index
    // does not wrap round to a real bar.
    EXPECT_FALSE(x.true_at(i)) << i;
    EXPECT_FALSE(y.true_at(i)) << i;
  }
  // 1e300 is a whole number but far beyond int64_t. It must be accepted as a distance that reaches
  // no bar, without overflowing when it is converted or subtracted from the index.
  Operand far(Json{{"ind", "price"}, {"ago", 1e300}}, cache);
  EXPECT_FALSE(far.at(5));
  EXPECT_FALSE(far.at(INT64_MIN));
}

TEST(Rules, AgoSharesOneSeries) {
  std::vector<double> closes;
  for (int i = 0; i < 60; ++i) closes.push_back(100 + i);
  const Candles c = from_closes(closes);
  SeriesCache cache(c);
  RuleSet r(Json::array({Json::array({cond(ind("sma", 50), ">", ind("sma", 50, 5))})}), cache);
  // The offset is applied on reading and is not part of the cache key, so both sides use the one
  // SMA(50) series.
  EXPECT_EQ(cache.computations(), 1);
  // SMA(50) has its first value at index 49, so the side read 5 bars back has none before index
  // 54. There the averages are 129.5 (closes 105 to 154) against 124.5 (closes 100 to 149), which
  // makes the condition true.
  EXPECT_FALSE(r.true_at(53));
  EXPECT_TRUE(r.true_at(54));  // 55 candles
  // The right side would still find a value at bar 55; the absent left side alone makes this
  // false.
  EXPECT_FALSE(r.true_at(60));  // past the end: no value
}

TEST(Rules, SetsAreOredAndConditionsAnded) {
  const Candles c = from_closes({5, 6, 7});
  SeriesCache cache(c);
  const Json A = cond(ind("price"), ">", value(100));  // never
  const Json B = cond(ind("price"), ">", value(0));    // always
  const Json C = cond(ind("price"), ">", value(6));    // at 2 only
  RuleSet r(Json::array({Json::array({A, B}), Json::array({C})}), cache);
  // The first set fails because of A although B holds, and the second fails because the close of 6
  // is not strictly above 6.
  EXPECT_FALSE(r.true_at(1));
  EXPECT_FALSE(r.which(1));
  EXPECT_TRUE(r.true_at(2));
  EXPECT_EQ(r.which(2), 2);
  RuleSet both(Json::array({Json::array({B}), Json::array({C})}), cache);
  // Both sets hold at bar 2, and the lower number is the one reported.
  EXPECT_EQ(both.which(2), 1);

  // Empty rules and rules whose sets are all empty are never true and count as absent.
  for (const Json& empty : {Json(), Json::array(), Json::array({Json::array(), Json::array()})}) {
    RuleSet e(empty, cache);
    EXPECT_FALSE(e);
    EXPECT_FALSE(e.true_at(2));
  }
  // An unknown comparison is never true.
  Condition eq(cond(ind("price"), "=", value(7)), cache);
  EXPECT_FALSE(eq.true_at(2));
}

TEST(Rules, MacdNamesShareOneComputation) {
  std::vector<double> closes;
  for (int i = 0; i < 50; ++i) closes.push_back(100 + (i % 7));
  const Candles c = from_closes(closes);
  SeriesCache cache(c);
  RuleSet r(Json::array({Json::array({cond(ind("macd"), ">", value(0)),
                                      cond(ind("macd_hist"), ">", ind("macd_signal"))})}),
            cache);
  // Three operands name MACD lines and one is a fixed number, which needs no computation.
  EXPECT_EQ(cache.computations(), 1);
  Macd m = macd(closes);
  EXPECT_EQ(*cache.get(ind("macd_hist")), m.histogram);
  // The two Bollinger bands of one (n, k) share one computation too.
  Json up{{"ind", "bb_upper"}, {"n", 20}, {"k", 2.0}}, lo{{"ind", "bb_lower"}, {"n", 20}, {"k", 2.0}};
  cache.get(up);
  cache.get(lo);
  // One computation for the MACD lines above and one for the pair of bands.
  EXPECT_EQ(cache.computations(), 2);
  EXPECT_EQ(*cache.get(lo), bollinger(closes, 20, 2.0).lower);
}

TEST(Rules, EveryIndicatorReadsItsSeries) {
  std::vector<double> closes;
  for (int i = 0; i < 40; ++i) closes.push_back(100 + (i % 5) * 2 - (i % 3));
  Candles c = from_closes(closes, 2);
  // A single volume spike gives volume_ratio a value other than 1 to check. It is set before the
  // cache exists, because a series is kept once worked out and would not follow a later change.
  c[30].v = 8;
  SeriesCache cache(c);
  auto get = [&](const Json& o) { return *cache.get(o); };
  EXPECT_EQ(get(ind("sma", 5)), sma(closes, 5));
  EXPECT_EQ(get(ind("ema", 5)), ema(closes, 5));
  EXPECT_EQ(get(ind("rsi", 3)), rsi(closes, 3));
  EXPECT_EQ(get(ind("adx", 5)), adx(c, 5));
  EXPECT_EQ(get(ind("highest", 4)), donchian(c, 4).upper);
  EXPECT_EQ(get(ind("lowest", 4)), donchian(c, 4).lower);
  EXPECT_EQ(get(ind("vwap")), session_vwap(c));
  EXPECT_EQ(get(ind("high"))[3], closes[3] + 1);
  EXPECT_EQ(get(ind("low"))[3], closes[3] - 1);
  Series atr_pct = get(ind("atr_pct", 5));
  // ATR(5) has its first value at index 4.
  EXPECT_FALSE(atr_pct[3]);
  EXPECT_DOUBLE_EQ(*atr_pct[10], 100 * *atr(c, 5)[10] / closes[10]);
  Series dist = get(ind("dist_sma_pct", 4));
  EXPECT_DOUBLE_EQ(*dist[10], 100 * (closes[10] / *sma(closes, 4)[10] - 1));
  Series vr = get(ind("volume_ratio", 5));
  EXPECT_FALSE(vr[3]);
  // The average includes the bar itself: four volumes of 2 and one of 8 make 3.2, and 8 / 3.2 is
  // 2.5.
  EXPECT_DOUBLE_EQ(*vr[30], 8 / ((2 * 4 + 8) / 5.0));
}

TEST(Rules, ZeroDivisorsLeaveNoValue) {
  Candles c = from_closes({0, 0, 5, 0, 4});
  for (auto& k : c) k.v = 0;
  c[4].v = 3;
  SeriesCache cache(c);
  Series change = *cache.get(ind("change_pct", 1));
  EXPECT_FALSE(change[1]);  // against a close of 0
  EXPECT_FALSE(change[2]);
  // Only a zero divisor removes the value. A fall from 5 to 0 divides by 5 and is a plain -100.
  EXPECT_DOUBLE_EQ(*change[3], -100);
  EXPECT_FALSE((*cache.get(ind("atr_pct", 2)))[3]);       // close 0
  EXPECT_FALSE((*cache.get(ind("dist_sma_pct", 2)))[1]);  // average 0
  Series vr = *cache.get(ind("volume_ratio", 2));
  EXPECT_FALSE(vr[3]);  // average volume 0
  // The average of 0 and 3 is 1.5, and 3 / 1.5 is 2.
  EXPECT_DOUBLE_EQ(*vr[4], 2);
}

TEST(Rules, MalformedRulesFailClearly) {
  const Candles c = from_closes({1, 2, 3});
  // The side not under test is kept valid, so the message can only come from the operand being
  // tried.
  auto rule = [](const Json& left, const Json& right = value(1)) {
    return Json::array({Json::array({cond(left, ">", right)})});
  };
  EXPECT_EQ(error_of(rule(ind("foo")), c), "unknown indicator 'foo'");
  EXPECT_EQ(error_of(rule(Json{{"ind", "sma"}}), c),
            "rule operand sma needs n, a whole number of at least 1");
  EXPECT_EQ(error_of(rule(Json{{"ind", "sma"}, {"n", 0}}), c),
            "rule operand sma n must be a whole number of at least 1, got 0");
  EXPECT_EQ(error_of(rule(Json{{"ind", "ema"}, {"n", 2.5}}), c),
            "rule operand ema n must be a whole number of at least 1, got 2.5");
  // A boolean is not taken as the number 1; it gets the same message as a missing n.
  EXPECT_EQ(error_of(rule(Json{{"ind", "rsi"}, {"n", true}}), c),
            "rule operand rsi needs n, a whole number of at least 1");
  EXPECT_EQ(error_of(rule(Json{{"ind", "bb_upper"}, {"n", 20}}), c),
            "rule operand bb_upper needs k, a finite number");
  EXPECT_EQ(error_of(rule(ind("sma", 2, -1)), c),
            "rule operand ago must be a whole number of at least 0, got -1");
  EXPECT_EQ(error_of(rule(Json{{"ind", "price"}, {"ago", 1.5}}), c),
            "rule operand ago must be a whole number of at least 0, got 1.5");
  EXPECT_EQ(error_of(rule(ind("price"), Json{{"ind", "value"}}), c),
            "rule operand value needs v, a finite number");
  // Text that looks like a number is refused and not converted.
  EXPECT_EQ(error_of(rule(ind("price"), Json{{"ind", "value"}, {"v", "10"}}), c),
            "rule operand value needs v, a finite number");
  EXPECT_EQ(error_of(rule(Json{{"n", 3}}), c), "rule operand has no indicator name");
  EXPECT_EQ(error_of(rule("price"), c), "rule operand must be an object");
  EXPECT_EQ(error_of(Json::array({Json::array({Json{{"left", ind("price")}, {"op", ">"}}})}), c),
            "rule condition has no right side");
  EXPECT_EQ(error_of(Json::array({Json::array({1})}), c), "a rule condition must be an object");
  SeriesCache cache(c);
  EXPECT_THROW(cache.get(value(1)), ValueError);  // a fixed number has no series
  EXPECT_EQ(error_of(Json::array({"x"}), c), "a rule set must be a list of conditions");
  EXPECT_EQ(error_of(Json("x"), c), "a rule must be a list of sets");
  // A missing ago reads the current candle; null counts as missing.
  EXPECT_EQ(error_of(rule(Json{{"ind", "price"}, {"ago", nullptr}}), c), "");
}

}  // namespace
}  // namespace qm
