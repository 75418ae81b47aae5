#include "engine/core/signals.h"

#include <bit>
#include <climits>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/indicators.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/schema.h"
#include "common/random.h"

namespace qm {
namespace {

constexpr int64_t MONDAY = 1704067200;  // 2024-01-01 00:00 UTC, a Monday

// The settings PairSignals reads, with short lengths so that fixtures stay small.
Json base_cfg() {
  Json hours = Json::array();
  for (int h = 0; h < 24; ++h) hours.push_back(h);
  return {
      {"entry_engine", "trend"},     {"market_mode", "spot"},
      {"trend_filter", "off"},       {"trend_filter_len", 200},
      {"vol_filter", false},         {"vol_min_pct", 0.01},
      {"vol_max_pct", 0.1},          {"allowed_hours", hours},
      {"allowed_days", {0, 1, 2, 3, 4, 5, 6}},
      {"sl_atr_len", 14},            {"ema_fast", 2},
      {"ema_slow", 4},               {"reenter_in_trend", false},
      {"require_adx", false},        {"adx_min", 20},
      {"donchian_entry", 3},         {"donchian_exit", 2},
      {"volume_confirm", false},     {"volume_mult", 1.5},
      {"dip_pct_below_ma", 0.025},   {"dip_rsi_len", 2},
      {"dip_rsi_max", 10},           {"dip_exit_at_ma", true},
      {"exit_on_opposite_signal", true},
      {"rules_entry", Json::array()}, {"rules_exit", Json::array()},
  };
}

Json with(Json cfg, const Json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) cfg[it.key()] = it.value();
  return cfg;
}

// Hourly candles from closes: high = close + 0.5, low = close - 0.5, volume 1.
Candles bars(const std::vector<double>& closes) {
  Candles out;
  for (size_t i = 0; i < closes.size(); ++i)
    out.push_back({MONDAY + static_cast<int64_t>(i) * 3600, closes[i], closes[i] + 0.5,
                   closes[i] - 0.5, closes[i], 1});
  return out;
}

// The entry at every bar: "", "long" or "short".
std::vector<std::string> entries(const PairSignals& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) out.emplace_back(s.entry(i).value_or(""));
  return out;
}

std::vector<double> repeat(double v, int n) { return std::vector<double>(n, v); }
std::vector<double> operator+(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<double> ramp(double from, double step, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(from + step * i);
  return out;
}

std::string error_of(const Json& cfg, const Candles& c) {
  try {
    PairSignals s(cfg, c);
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

TEST(PairSignals, TrendCrossesEnterAndExit) {
  // EMA(2) and EMA(4) sit equal on a flat 10, cross up at bar 6 and back down at bar 10.
  const Candles c = bars(repeat(10, 6) + std::vector<double>{11, 12, 13, 14, 9, 8});
  PairSignals spot(base_cfg(), c);
  std::vector<std::string> want(12, "");
  want[6] = "long";
  EXPECT_EQ(entries(spot), want);  // the bearish cross signals nothing on spot
  EXPECT_TRUE(spot.exit_signal(10, "long"));
  EXPECT_FALSE(spot.exit_signal(10, "short"));
  EXPECT_TRUE(spot.exit_signal(6, "short"));
  EXPECT_FALSE(spot.exit_signal(7, "long"));

  PairSignals fut(with(base_cfg(), {{"market_mode", "futures"}}), c);
  want[10] = "short";
  EXPECT_EQ(entries(fut), want);

  PairSignals hold(with(base_cfg(), {{"exit_on_opposite_signal", false}}), c);
  EXPECT_FALSE(hold.exit_signal(10, "long"));
  EXPECT_FALSE(hold.exit_signal(6, "short"));
}

TEST(PairSignals, TrendReentryFromBarTen) {
  const Json cfg = with(base_cfg(), {{"reenter_in_trend", true}, {"market_mode", "futures"}});
  // After the cross at 6 each new high re-enters, from bar 10 on.
  std::vector<std::string> want(16, "long");
  for (int i = 0; i < 10; ++i) want[i] = i == 6 ? "long" : "";
  EXPECT_EQ(entries(PairSignals(cfg, bars(repeat(10, 6) + ramp(11, 1, 10)))), want);
  // The mirror in futures: each new low re-enters short.
  for (auto& w : want)
    if (!w.empty()) w = "short";
  EXPECT_EQ(entries(PairSignals(cfg, bars(repeat(30, 6) + ramp(29, -1, 10)))), want);
  // A rise that does not beat the previous 10 closes is no re-entry.
  const Candles dip = bars(repeat(10, 6) + ramp(11, 1, 8) + std::vector<double>{17.5, 18.5});
  auto e = entries(PairSignals(cfg, dip));
  EXPECT_EQ(e[14], "");
  EXPECT_EQ(e[15], "long");
}

TEST(PairSignals, AdxGateHoldsTrendAndBreakoutUntilBar27) {
  const Candles c = bars(repeat(10, 6) + ramp(11, 1, 30));
  for (const char* engine : {"trend", "breakout"}) {
    const Json cfg = with(base_cfg(), {{"entry_engine", engine}, {"reenter_in_trend", true}});
    auto free = entries(PairSignals(cfg, c));
    auto gated = entries(PairSignals(with(cfg, {{"require_adx", true}}), c));
    EXPECT_EQ(free[6], "long") << engine;
    for (int i = 0; i < 27; ++i) EXPECT_EQ(gated[i], "") << engine << " " << i;
    EXPECT_EQ(gated[27], "long") << engine;  // a steady rise: ADX 100
    auto high_bar = entries(PairSignals(with(cfg, {{"require_adx", true}, {"adx_min", 101}}), c));
    EXPECT_EQ(high_bar[27], "") << engine;
  }
}

TEST(PairSignals, TrendFilterWaitsForItsAverage) {
  const Json cfg = with(base_cfg(), {{"reenter_in_trend", true}, {"trend_filter", "long_above"}});
  const Candles c = bars(ramp(100, 1, 250));
  auto e = entries(PairSignals(cfg, c));
  for (int i = 0; i < 199; ++i) EXPECT_EQ(e[i], "") << i;
  EXPECT_EQ(e[199], "long");
  // long_below refuses longs above the average.
  auto below = entries(PairSignals(with(cfg, {{"trend_filter", "long_below"}}), c));
  for (const auto& v : below) EXPECT_EQ(v, "");
}

TEST(PairSignals, TrendFilterBySide) {
  // Rising, then flat at the average, then under it; SMA(3).
  const Candles c = bars({1, 2, 3, 4, 4, 4, 4, 1});
  const Json cfg = with(base_cfg(), {{"trend_filter_len", 3}});
  PairSignals above(with(cfg, {{"trend_filter", "long_above"}}), c);
  PairSignals below(with(cfg, {{"trend_filter", "long_below"}}), c);
  PairSignals off(cfg, c);
  struct Case {
    size_t i;
    bool above_long, above_short, below_long, below_short;
  } cases[] = {
      {1, false, false, false, false},  // no average yet
      {3, true, false, false, true},    // close over its average
      {6, false, true, true, false},    // close equal to it counts as not above
      {7, false, true, true, false},    // under it
  };
  for (const auto& k : cases) {
    EXPECT_EQ(above.trend_ok(k.i, "long"), k.above_long) << k.i;
    EXPECT_EQ(above.trend_ok(k.i, "short"), k.above_short) << k.i;
    EXPECT_EQ(below.trend_ok(k.i, "long"), k.below_long) << k.i;
    EXPECT_EQ(below.trend_ok(k.i, "short"), k.below_short) << k.i;
    EXPECT_TRUE(off.trend_ok(k.i, "long") && off.trend_ok(k.i, "short"));
    EXPECT_EQ(above.filters_ok(k.i, "long"), k.above_long);
  }
}

TEST(PairSignals, BreakoutChannelsBothSides) {
  // Channel of 3 for entries, 2 for exits.
  const Candles c = bars({10, 10, 10, 10, 12, 11, 9, 13});
  const Json cfg = with(base_cfg(), {{"entry_engine", "breakout"}});
  std::vector<std::string> want(8, "");
  want[4] = "long";  // 12 over the prior 3-bar high of 10.5
  want[7] = "long";  // 13 over 12.5
  EXPECT_EQ(entries(PairSignals(cfg, c)), want);
  want[6] = "short";  // 9 under the prior 3-bar low of 9.5
  EXPECT_EQ(entries(PairSignals(with(cfg, {{"market_mode", "futures"}}), c)), want);

  PairSignals s(cfg, c);
  EXPECT_FALSE(s.exit_signal(1, "long"));  // no exit channel yet
  EXPECT_FALSE(s.exit_signal(5, "long"));  // 11 over the prior 2-bar low of 9.5
  EXPECT_TRUE(s.exit_signal(6, "long"));   // 9 under 10.5
  EXPECT_FALSE(s.exit_signal(1, "short"));
  EXPECT_TRUE(s.exit_signal(7, "short"));   // 13 over the prior 2-bar high of 11.5
  EXPECT_FALSE(s.exit_signal(6, "short"));
  PairSignals hold(with(cfg, {{"exit_on_opposite_signal", false}}), c);
  EXPECT_FALSE(hold.exit_signal(6, "long"));
  EXPECT_FALSE(hold.exit_signal(7, "short"));
}

TEST(PairSignals, BreakoutVolumeConfirmation) {
  // Flat 10 with volume 1; a breakout at bar 22 (up) and, in futures, bar 23 (down).
  auto fixture = [](double up_volume, double down_volume) {
    Candles c = bars(repeat(10, 22) + std::vector<double>{12, 8});
    c[22].v = up_volume;
    c[23].v = down_volume;
    return c;
  };
  const Json cfg = with(base_cfg(), {{"entry_engine", "breakout"}, {"market_mode", "futures"},
                                     {"volume_confirm", true}, {"volume_mult", 1.5}});
  // Average over bars 3..22 with 2 at bar 22: 1.05; 2 >= 1.575 passes.
  auto e = entries(PairSignals(cfg, fixture(2, 1)));
  EXPECT_EQ(e[22], "long");
  EXPECT_EQ(e[23], "");  // the gate applies to shorts too
  e = entries(PairSignals(cfg, fixture(1.4, 3)));
  EXPECT_EQ(e[22], "");  // 1.4 < 1.5 x 1.02
  EXPECT_EQ(e[23], "short");
  // No volume average yet (20 candles): nothing, however heavy the bar.
  Candles early = bars(repeat(10, 10) + std::vector<double>{12});
  early[10].v = 100;
  EXPECT_EQ(PairSignals(cfg, early).entry(10), std::nullopt);
  EXPECT_EQ(PairSignals(with(cfg, {{"volume_confirm", false}}), early).entry(10), "long");
}

TEST(PairSignals, DipDeepOrOversold) {
  const Json cfg = with(base_cfg(), {{"entry_engine", "dip"}, {"market_mode", "futures"}});
  // Deep: a 3 % fall under a sideways market's 20-bar average.
  std::vector<double> zig;
  for (int i = 0; i < 30; ++i) zig.push_back(i % 2 ? 101 : 100);
  const Candles deep = bars(zig + std::vector<double>{97.5});
  ASSERT_LT(adx(deep, 14)[30].value(), 30);
  auto e = entries(PairSignals(cfg, deep));
  EXPECT_EQ(e[30], "long");
  EXPECT_EQ(e[29], "");
  // Oversold without depth: RSI(2) 0 after two small falls from a flat line.
  const Candles soft = bars(repeat(100, 25) + std::vector<double>{99.8, 99.6});
  e = entries(PairSignals(cfg, soft));
  EXPECT_EQ(e[24], "");
  EXPECT_EQ(e[25], "long");
  EXPECT_EQ(entries(PairSignals(with(cfg, {{"dip_rsi_max", 0}}), soft))[25], "long");  // RSI 0
  EXPECT_EQ(entries(PairSignals(with(cfg, {{"dip_rsi_max", -1}}), soft))[25], "");
  // A strong fall under its average is no dip, though deep and oversold; before ADX(14)
  // has a value (bar 27) nothing refuses it.
  const Candles fall = bars(ramp(140, -1, 40));
  ASSERT_GE(adx(fall, 14)[27].value(), 30);
  e = entries(PairSignals(cfg, fall));
  EXPECT_EQ(e[26], "long");
  for (int i = 27; i < 40; ++i) EXPECT_EQ(e[i], "") << i;
}

TEST(PairSignals, DipExitsBackAtItsAverage) {
  const Candles c = bars(repeat(100, 20) + std::vector<double>{95, 99, 100.5});
  PairSignals s(with(base_cfg(), {{"entry_engine", "dip"}}), c);
  EXPECT_FALSE(s.exit_signal(18, "long"));  // no average yet
  EXPECT_TRUE(s.exit_signal(19, "long"));   // equal to it
  EXPECT_FALSE(s.exit_signal(21, "long"));
  EXPECT_TRUE(s.exit_signal(22, "long"));
  PairSignals hold(with(base_cfg(), {{"entry_engine", "dip"}, {"dip_exit_at_ma", false}}), c);
  EXPECT_FALSE(hold.exit_signal(22, "long"));
}

TEST(PairSignals, RulesEngineIsLongOnly) {
  const Json buy = Json::parse(R"([[{"left": {"ind": "price", "ago": 0}, "op": "crosses_above",
                                     "right": {"ind": "value", "v": 100}}]])");
  const Json sell = Json::parse(R"([[{"left": {"ind": "price", "ago": 0}, "op": "<",
                                      "right": {"ind": "value", "v": 95}}]])");
  const Json cfg = with(base_cfg(), {{"entry_engine", "rules"}, {"market_mode", "futures"},
                                     {"rules_entry", buy}, {"rules_exit", sell}});
  const Candles c = bars({99, 101, 102, 90, 99, 103});
  PairSignals s(cfg, c);
  EXPECT_EQ(entries(s), (std::vector<std::string>{"", "long", "", "", "", "long"}));
  EXPECT_TRUE(s.exit_signal(3, "long"));
  EXPECT_FALSE(s.exit_signal(3, "short"));
  EXPECT_FALSE(s.exit_signal(2, "long"));
  // The buy rule still passes through the filters; a missing sell rule never exits.
  Json weekdays = with(cfg, {{"allowed_hours", {0}}});
  weekdays.erase("rules_exit");
  PairSignals late(weekdays, c);
  EXPECT_EQ(late.entry(1), std::nullopt);  // 01:00 is not allowed
  EXPECT_FALSE(late.exit_signal(3, "long"));
}

TEST(PairSignals, LadderEnginesHaveNoEntriesButFiltersAndAtr) {
  Json cfg = with(base_cfg(), {{"entry_engine", "grid"}, {"sl_atr_len", 3}});
  for (const char* key : {"ema_fast", "ema_slow", "donchian_entry", "dip_rsi_len", "rules_entry"})
    cfg.erase(key);  // not read by the ladder engines
  const Candles c = bars({10, 11, 12, 13});
  for (const char* engine : {"grid", "dca"}) {
    PairSignals s(with(cfg, {{"entry_engine", engine}}), c);
    EXPECT_EQ(entries(s), (std::vector<std::string>(4, "")));
    EXPECT_FALSE(s.exit_signal(3, "long"));
    EXPECT_FALSE(s.atr_at(1));
    EXPECT_DOUBLE_EQ(s.atr_at(2).value(), (1 + 1.5 + 1.5) / 3.0);  // first high-low, then gaps
    EXPECT_DOUBLE_EQ(s.atr_at(3).value(), ((1 + 1.5 + 1.5) / 3.0 * 2 + 1.5) / 3);
    EXPECT_TRUE(s.filters_ok(3, "long"));
  }
}

TEST(PairSignals, VolatilityFilterIncludesBothEnds) {
  // True range 2 on a close of 100: ATR(14) / close = 0.02 from bar 13.
  Candles c;
  for (int i = 0; i < 16; ++i) c.push_back({MONDAY + i * 3600, 100, 101, 99, 100, 1});
  const Json on = with(base_cfg(), {{"vol_filter", true}});
  EXPECT_TRUE(PairSignals(with(on, {{"vol_min_pct", 0.02}, {"vol_max_pct", 0.02}}), c).vol_ok(13));
  EXPECT_FALSE(PairSignals(with(on, {{"vol_min_pct", 0.02}, {"vol_max_pct", 0.02}}), c).vol_ok(12));
  EXPECT_FALSE(PairSignals(with(on, {{"vol_min_pct", 0.0201}}), c).vol_ok(13));
  EXPECT_FALSE(PairSignals(with(on, {{"vol_max_pct", 0.0199}}), c).vol_ok(13));
  EXPECT_FALSE(PairSignals(with(on, {{"vol_max_pct", 0.0199}}), c).filters_ok(13, "long"));
  EXPECT_TRUE(PairSignals(base_cfg(), c).vol_ok(0));  // off
  // A close of 0 has no ratio: the filter fails instead of dividing by zero.
  for (auto& k : c) k.c = 0;
  EXPECT_FALSE(PairSignals(on, c).vol_ok(15));
}

TEST(PairSignals, TimeFilterByUtcHourAndWeekday) {
  std::vector<double> flat = repeat(10, 24 * 7);
  const Candles week = bars(flat);  // Monday 00:00 to Sunday 23:00
  Json hours = Json::array();
  for (int h = 9; h <= 17; ++h) hours.push_back(h);
  PairSignals s(with(base_cfg(), {{"allowed_days", {0, 1, 2, 3, 4}}, {"allowed_hours", hours}}),
                week);
  EXPECT_FALSE(s.time_ok(8));
  EXPECT_TRUE(s.time_ok(9));
  EXPECT_TRUE(s.time_ok(17));
  EXPECT_FALSE(s.in_session(18));
  EXPECT_TRUE(s.in_session(4 * 24 + 12));   // Friday noon
  EXPECT_FALSE(s.in_session(5 * 24 + 12));  // Saturday noon
  EXPECT_FALSE(s.filters_ok(6 * 24 + 12, "long"));  // Sunday
  // An empty list allows nothing; times before 1970 count too (1969-12-31 23:00, a Wednesday).
  const Candles old = {{-3600, 1, 1, 1, 1, 1}};
  EXPECT_TRUE(PairSignals(with(base_cfg(), {{"allowed_days", {2}}, {"allowed_hours", {23}}}), old)
                  .time_ok(0));
  EXPECT_FALSE(PairSignals(with(base_cfg(), {{"allowed_days", Json::array()}}), old).time_ok(0));
  // The extremes of the time range: a Sunday 08:00 and a Sunday 15:00, without overflow.
  const Candles ends = {{INT64_MIN, 1, 1, 1, 1, 1}, {INT64_MAX, 1, 1, 1, 1, 1}};
  PairSignals sun(with(base_cfg(), {{"allowed_days", {6}}, {"allowed_hours", {8}}}), ends);
  EXPECT_TRUE(sun.time_ok(0));
  EXPECT_FALSE(sun.time_ok(1));
}

TEST(PairSignals, DefaultSettingsServeEveryEngine) {
  std::vector<double> closes;
  for (int i = 0; i < 400; ++i) closes.push_back(100 + 10 * std::sin(i / 9.0) + i * 0.05);
  Candles c = bars(closes);
  for (size_t i = 0; i < c.size(); ++i) c[i].v = 1 + static_cast<double>(i % 7);
  for (auto engine : settings::ENGINES) {
    for (const char* mode : {"spot", "futures"}) {
      Json over{{"entry_engine", engine}, {"market_mode", mode}};
      if (std::string_view(mode) == "futures") over["leverage"] = 2.0;
      PairSignals s(settings::merged(over), c);
      int signals = 0;
      for (size_t i = 0; i < s.size(); ++i) {
        signals += s.entry(i).has_value();
        s.exit_signal(i, "long");
        s.exit_signal(i, "short");
        s.filters_ok(i, "short");
      }
      EXPECT_FALSE(s.atr_at(12));
      EXPECT_TRUE(s.atr_at(13));  // sl_atr_len 14
      const bool ladder = engine == "grid" || engine == "dca";
      EXPECT_EQ(signals > 0, !ladder) << engine << " " << mode;
    }
  }
}

TEST(PairSignals, BadSettingsAndCallsFailClearly) {
  const Candles c = bars({10, 11, 12});
  const Json cfg = base_cfg();
  Json missing = cfg;
  missing.erase("sl_atr_len");
  EXPECT_EQ(error_of(missing, c), "setting sl_atr_len is missing");
  EXPECT_EQ(error_of(Json::array(), c), "setting entry_engine is missing");
  EXPECT_EQ(error_of(with(cfg, {{"ema_fast", 0}}), c),
            "setting ema_fast must be a whole number of at least 1, got 0");
  EXPECT_EQ(error_of(with(cfg, {{"ema_slow", 2.5}}), c),
            "setting ema_slow must be a whole number of at least 1, got 2.5");
  EXPECT_EQ(error_of(with(cfg, {{"ema_slow", "26"}}), c),
            "setting ema_slow must be a whole number of at least 1, got '26'");
  EXPECT_EQ(error_of(with(cfg, {{"vol_filter", 1}}), c),
            "setting vol_filter must be true or false, got 1");
  EXPECT_EQ(error_of(with(cfg, {{"entry_engine", "dip"}, {"dip_rsi_max", nullptr}}), c),
            "setting dip_rsi_max must be a number, got None");
  EXPECT_EQ(error_of(with(cfg, {{"trend_filter", "sideways"}}), c),
            "setting trend_filter must be 'off', 'long_above' or 'long_below', got 'sideways'");
  EXPECT_EQ(error_of(with(cfg, {{"allowed_hours", {3, 24}}}), c),
            "setting allowed_hours must be a list of whole hours from 0 to 23, got [3, 24]");
  EXPECT_EQ(error_of(with(cfg, {{"allowed_days", {1.5}}}), c),
            "setting allowed_days must be a list of whole weekdays from 0 to 6, got [1.5]");
  EXPECT_EQ(error_of(with(cfg, {{"allowed_days", "weekdays"}}), c),
            "setting allowed_days must be a list of whole weekdays from 0 to 6, got 'weekdays'");
  const Json bad_rule = Json::parse(R"([[{"left": {"ind": "foo"}, "op": ">",
                                         "right": {"ind": "value", "v": 1}}]])");
  EXPECT_EQ(error_of(with(cfg, {{"entry_engine", "rules"}, {"rules_exit", bad_rule}}), c),
            "setting rules_exit: unknown indicator 'foo'");
  // Whole numbers written with a point are fine.
  EXPECT_EQ(error_of(with(cfg, {{"ema_fast", 2.0}, {"allowed_hours", {1.0}}}), c), "");

  PairSignals s(cfg, c);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_THROW(s.entry(3), ValueError);
  EXPECT_THROW(s.atr_at(99), ValueError);
  EXPECT_THROW(s.in_session(3), ValueError);
  EXPECT_THROW(s.exit_signal(0, "up"), ValueError);
  EXPECT_THROW(s.filters_ok(0, "Long"), ValueError);
  PairSignals empty(cfg, {});
  EXPECT_THROW(empty.entry(0), ValueError);
}


// ---- the one-pass build gives the rows of the whole-series build ----

// A seeded random walk of n candles from t0 with gaps of 1 to 4 hours between them.
Candles walk(uint64_t seed, size_t n, int64_t t0 = MONDAY) {
  Rng rng(seed);
  Candles out;
  double price = 100;
  int64_t t = t0;
  for (size_t i = 0; i < n; ++i) {
    const double open = price;
    price = std::max(1.0, price * (1 + rng.normal(0, 0.02)));
    const double hi = std::max(open, price) * (1 + std::fabs(rng.normal(0, 0.005)));
    const double lo = std::min(open, price) * (1 - std::fabs(rng.normal(0, 0.005)));
    out.push_back({t, open, hi, lo, price, rng.uniform() * 10});
    t += 3600 * (1 + static_cast<int64_t>(rng.next() % 4));
  }
  return out;
}

// Every answer of every bar, the ATR by its bits, as one line per bar.
std::vector<std::string> answers(const PairSignals& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto e = s.entry_long(i);
    const auto a = s.atr_at(i);
    out.push_back(std::to_string(i) + " " + (e ? (*e ? "L" : "S") : "-") +
                  std::to_string(s.exits(i, true)) + std::to_string(s.exits(i, false)) +
                  std::to_string(s.trend_ok(i, "long")) + std::to_string(s.trend_ok(i, "short")) +
                  std::to_string(s.vol_ok(i)) + std::to_string(s.time_ok(i)) + " " +
                  (a ? std::to_string(std::bit_cast<uint64_t>(*a)) : "none"));
  }
  return out;
}

TEST(PairSignalsBuild, OnePassMatchesTheSeriesBuild) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<std::string, Candles>> lists;
  for (size_t n : {0, 1, 2, 13, 28, 29, 30}) lists.emplace_back("short", walk(n + 1, n));
  lists.emplace_back("walk", walk(7, 600));
  lists.emplace_back("before 1970", walk(8, 300, -MONDAY - 1800));
  {  // flat stretches with no range, then zero prices
    Candles c = walk(9, 300);
    for (size_t i = 40; i < 120; ++i) c[i].o = c[i].h = c[i].l = c[i].c = 50;
    for (size_t i = 200; i < 230; ++i) c[i].o = c[i].h = c[i].l = c[i].c = c[i].v = 0;
    lists.emplace_back("flat and zero", c);
  }
  {  // an infinite high and a range too wide for a double: absent ATR and ADX from there
    Candles c = walk(10, 300);
    c[60].h = inf;
    c[150].h = 1e308;
    c[150].l = -1e308;
    lists.emplace_back("infinite", c);
  }
  {  // NaN prices: the running extremes must pick among them as the whole-series ones do
    Candles c = walk(11, 300);
    c[100].c = nan;
    c[200].l = nan;
    lists.emplace_back("nan", c);
  }
  const Json cfg = base_cfg();
  const std::vector<Json> settings_list = {
      cfg,
      with(cfg, {{"market_mode", "futures"}, {"reenter_in_trend", true}, {"require_adx", true},
                 {"trend_filter", "long_above"}, {"trend_filter_len", 5}, {"vol_filter", true},
                 {"vol_min_pct", 0.005}, {"vol_max_pct", 0.03}}),
      with(cfg, {{"market_mode", "futures"}, {"reenter_in_trend", true}, {"ema_fast", 1},
                 {"ema_slow", 30}, {"trend_filter", "long_below"}, {"trend_filter_len", 1},
                 {"sl_atr_len", 1}, {"exit_on_opposite_signal", false}}),
      with(cfg, {{"entry_engine", "breakout"}}),
      with(cfg, {{"entry_engine", "breakout"}, {"market_mode", "futures"},
                 {"volume_confirm", true}, {"require_adx", true}, {"adx_min", 15},
                 {"donchian_entry", 1}, {"donchian_exit", 50}}),
      with(cfg, {{"entry_engine", "breakout"}, {"market_mode", "futures"},
                 {"donchian_entry", 1000}, {"donchian_exit", 29}}),
      with(cfg, {{"entry_engine", "dip"}}),
      with(cfg, {{"entry_engine", "dip"}, {"dip_rsi_len", 14}, {"dip_rsi_max", 40},
                 {"dip_exit_at_ma", false}, {"vol_filter", true}}),
      with(cfg, {{"entry_engine", "grid"}, {"vol_filter", true}, {"allowed_hours", {0, 5, 23}},
                 {"allowed_days", {1, 6}}, {"sl_atr_len", 500}}),
      settings::merged({{"entry_engine", "trend"}}),
      settings::merged({{"entry_engine", "breakout"}, {"market_mode", "futures"},
                        {"leverage", 2.0}}),
      settings::merged({{"entry_engine", "dip"}}),
  };
  for (const auto& [name, candles] : lists)
    for (size_t k = 0; k < settings_list.size(); ++k) {
      const PairSignals fused(settings_list[k], candles);
      const PairSignals by_series(settings_list[k], candles, PairSignals::Build::kSeries);
      EXPECT_EQ(answers(fused), answers(by_series))
          << name << " (" << candles.size() << " candles), settings #" << k;
    }
}

}  // namespace
}  // namespace qm
