#include "engine/core/backtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/clock.h"
#include "engine/core/errors.h"
#include "engine/core/indicators.h"
#include "engine/core/synthetic.h"
#include "engine/core/testing/engine_fixture.h"
#include "common/text/json.h"

namespace qm::backtest {
namespace {

using testing::engine_cfg;
using testing::flat;

constexpr int64_t T0 = 1'700'006'400;  // a UTC midnight
constexpr int64_t H = 3600;

Trade trade(double pnl, double fees = 1.0, int64_t opened = T0, int64_t closed = T0 + 4 * H,
            const std::string& pair = "BTC/USD") {
  return Trade{pair, Side::kLong, EntryEngine::kTrend, 1.0, 100.0, 100.0 + pnl,
               opened, closed, pnl, fees, "signal"};
}

EquityCurve curve_of(const std::vector<double>& equities, int64_t spacing = H) {
  EquityCurve c;
  for (std::size_t k = 0; k < equities.size(); ++k)
    c.emplace_back(T0 + static_cast<int64_t>(k) * spacing, equities[k]);
  return c;
}

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// ---- stats ----

TEST(BacktestStats, NoTradesAndNoCurve) {
  Stats s = stats({}, {}, 1000);
  EXPECT_EQ(s.trades, 0);
  EXPECT_EQ(s.win_rate, 0.0);
  EXPECT_EQ(s.profit_factor, 0.0);
  EXPECT_EQ(s.max_drawdown, 0.0);
  EXPECT_EQ(s.ret, 0.0);
  EXPECT_EQ(s.net_pnl, 0.0);
  EXPECT_EQ(s.avg_hold_h, 0.0);
  EXPECT_FALSE(s.sharpe);
  EXPECT_EQ(s.start, 1000);
  EXPECT_EQ(s.end, 1000);
  EXPECT_FALSE(s.funding);
}

TEST(BacktestStats, ZeroResultCountsAsALoss) {
  // +10 wins; 0 and -5 are both losses.
  Stats s = stats({trade(10), trade(0), trade(-5)}, {}, 0);
  EXPECT_DOUBLE_EQ(s.win_rate, 1.0 / 3);
  EXPECT_DOUBLE_EQ(s.profit_factor, 2.0);
  EXPECT_DOUBLE_EQ(s.avg_win, 10.0);
  EXPECT_DOUBLE_EQ(s.avg_loss, -2.5);
  EXPECT_DOUBLE_EQ(s.fees, 3.0);
  EXPECT_DOUBLE_EQ(s.avg_hold_h, 4.0);
  // Start 0: no return and no share of fees.
  EXPECT_EQ(s.ret, 0.0);
  EXPECT_EQ(s.fees_pct_of_start, 0.0);

  // Only a zero result: a loss with no losing sum, so neither wins nor losses count.
  Stats zero = stats({trade(0)}, {}, 0);
  EXPECT_EQ(zero.win_rate, 0.0);
  EXPECT_EQ(zero.profit_factor, 0.0);
  EXPECT_EQ(zero.avg_loss, 0.0);
}

TEST(BacktestStats, OnlyWinsGiveAnInfiniteProfitFactor) {
  Stats s = stats({trade(3), trade(4)}, {}, 100);
  EXPECT_TRUE(std::isinf(s.profit_factor) && s.profit_factor > 0);
  EXPECT_EQ(s.win_rate, 1.0);
  EXPECT_EQ(s.avg_loss, 0.0);
  // Written as null.
  EXPECT_EQ(text::dump(to_json(s)["profit_factor"]), "null");
}

TEST(BacktestStats, DrawdownFromTheRunningPeakAndTheEnds) {
  Stats s = stats({}, curve_of({100, 120, 90, 110}), 100);
  EXPECT_DOUBLE_EQ(s.max_drawdown, 30.0 / 120);
  EXPECT_DOUBLE_EQ(s.end, 110);
  EXPECT_DOUBLE_EQ(s.ret, 110.0 / 100 - 1);
  EXPECT_DOUBLE_EQ(s.net_pnl, 10);
  // The peak starts at start: a curve that never reaches it falls from start.
  EXPECT_DOUBLE_EQ(stats({}, curve_of({80, 90}), 100).max_drawdown, 0.2);
}

TEST(BacktestStats, SharpeNeedsMoreThanThirtyPoints) {
  EXPECT_FALSE(stats({}, curve_of(std::vector<double>(30, 100)), 100).sharpe);
  // 31 flat points: every return 0, no spread.
  EXPECT_EQ(stats({}, curve_of(std::vector<double>(31, 100)), 100).sharpe, 0.0);

  // 31 points alternating 100 and 110 an hour apart: 15 returns of +0.1 and 15 of -1/11.
  std::vector<double> eq;
  for (int k = 0; k < 31; ++k) eq.push_back(k % 2 ? 110 : 100);
  const double up = 0.1, down = 100.0 / 110 - 1;
  const double m = (up + down) / 2;
  const double sd = std::sqrt((15 * (up - m) * (up - m) + 15 * (down - m) * (down - m)) / 29);
  std::optional<double> sharpe = stats({}, curve_of(eq), 100).sharpe;
  ASSERT_TRUE(sharpe);
  EXPECT_NEAR(*sharpe, m / sd * std::sqrt(8760.0), 1e-9);

  // Points with a first equity of 0 or less give no return; no return at all gives none.
  EXPECT_FALSE(stats({}, curve_of(std::vector<double>(31, 0)), 100).sharpe);
  // All points at one time: one point a year.
  std::vector<double> same(31, 100);
  same[30] = 110;
  std::optional<double> one = stats({}, curve_of(same, 0), 100).sharpe;
  ASSERT_TRUE(one);
  EXPECT_NEAR(*one, (0.1 / 30) / std::sqrt((29 * (0.1 / 30) * (0.1 / 30) +
                                            (0.1 - 0.1 / 30) * (0.1 - 0.1 / 30)) / 29),
              1e-12);
}

TEST(BacktestStats, JsonKeysInOrder) {
  Stats s = stats({trade(1)}, {}, 10);
  s.funding = 0.5;
  EXPECT_EQ(keys_of(to_json(s)), (std::vector<std::string>{"trades", "win_rate", "profit_factor",
                                            "max_drawdown", "return", "net_pnl", "fees",
                                            "fees_pct_of_start", "avg_win", "avg_loss",
                                            "avg_hold_h", "sharpe", "start", "end", "funding"}));
  EXPECT_TRUE(to_json(s)["trades"].is_number_integer());
}

// ---- regime labels ----

Candles closes_series(const std::vector<double>& closes) {
  Candles cs;
  for (std::size_t k = 0; k < closes.size(); ++k)
    cs.push_back(flat(T0 + static_cast<int64_t>(k) * 4 * H, closes[k]));
  return cs;
}

TEST(BacktestRegimes, LabelsFromTheTwoAverages) {
  std::vector<double> rising, falling, level;
  for (int k = 1; k <= 260; ++k) {
    rising.push_back(k);
    falling.push_back(1000 - k);
    level.push_back(100);
  }
  auto up = regime_labels(closes_series(rising));
  ASSERT_EQ(up.size(), 260u);
  EXPECT_EQ(up[198], RegimeLabel::kWarmup);  // the 200-candle average starts at 199
  EXPECT_EQ(up[199], RegimeLabel::kUp);
  EXPECT_EQ(regime_labels(closes_series(falling))[220], RegimeLabel::kDown);
  EXPECT_EQ(regime_labels(closes_series(level))[220], RegimeLabel::kRange);
  // A close above a rising long average whose short average is within 1% is still range.
  std::vector<double> mild = level;
  mild[259] = 101;
  EXPECT_EQ(regime_labels(closes_series(mild))[259], RegimeLabel::kRange);
  EXPECT_TRUE(regime_labels({}).empty());
}

// The labels by the rule written with sma(), for comparison.
std::vector<RegimeLabel> labels_by_sma(const Candles& cs) {
  const std::vector<double> c = closes(cs);
  const Series s50 = sma(c, 50), s200 = sma(c, 200);
  std::vector<RegimeLabel> out(c.size(), RegimeLabel::kWarmup);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!s50[i] || !s200[i]) continue;
    const double a = *s50[i], b = *s200[i];
    out[i] = c[i] > b && a > b * 1.01   ? RegimeLabel::kUp
             : c[i] < b && a < b * 0.99 ? RegimeLabel::kDown
                                        : RegimeLabel::kRange;
  }
  return out;
}

TEST(BacktestRegimes, LabelsMatchTheMovingAverages) {
  // Long seeded walks through every regime kind,
  // and a series whose averages stop being finite part way.
  FakeClock clock(1'750'000'000.0);
  std::vector<Candles> series;
  for (int64_t seed : {1, 2, 3}) {
    SyntheticOptions o;
    o.n = 20000;
    o.seed = seed;
    series.push_back(synthetic(clock, o));
  }
  Candles broken = series[0];
  broken.resize(600);
  broken[400].c = std::numeric_limits<double>::infinity();
  series.push_back(broken);
  for (const Candles& cs : series) EXPECT_EQ(regime_labels(cs), labels_by_sma(cs));
  EXPECT_EQ(regime_labels(broken)[399], labels_by_sma(broken)[399]);
  EXPECT_EQ(regime_labels(broken)[450], RegimeLabel::kWarmup);
}

TEST(BacktestRegimes, TradesSplitByTheLabelOfTheirOpeningCandle) {
  std::vector<double> rising;
  for (int k = 1; k <= 260; ++k) rising.push_back(k);
  CandleMap candles;
  candles["BTC/USD"] = closes_series(rising);
  auto at = [](int k) { return T0 + int64_t{k} * 4 * H; };
  std::vector<Trade> trades = {trade(1, 0, at(250)), trade(2, 0, at(10)), trade(3, 0, at(10) + 60),
                               trade(4, 0, at(10), at(11), "ETH/USD"), trade(5, 0, at(251))};
  auto split = split_by_regime(trades, candles);
  std::vector<std::string> labels;
  for (const auto& [label, group] : split) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"up", "warmup", "unknown"}));
  ASSERT_EQ(split["up"].size(), 2u);
  EXPECT_EQ(split["up"][1].pnl, 5);
  EXPECT_EQ(split["unknown"].size(), 2u);  // an off-candle time, a pair without candles
}

// ---- run ----

// Candles of one pair, an hour apart, each flat at its price.
Candles hourly(const std::vector<double>& prices) {
  Candles cs;
  for (std::size_t k = 0; k < prices.size(); ++k)
    cs.push_back(flat(T0 + static_cast<int64_t>(k) * H, prices[k]));
  return cs;
}

// Scripted signals: the same script for every pair.
SignalFactory scripted(std::map<std::size_t, Side> entries, std::map<std::size_t, bool> exits) {
  return [=](const Json&, const Candles&) {
    auto s = std::make_unique<testing::ScriptedSignals>();
    s->entries = entries;
    s->exits = exits;
    return s;
  };
}

Json run_cfg(Json extra = Json::object()) {
  Json o = {{"order_type", "market"}, {"slippage_bps", 0}, {"sl_mode", "off"},
            {"sizing_mode", "fixed_usd"}, {"position_usd", 100.0}, {"time_exit_hours", 0},
            {"pairs", {"BTC/USD"}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
  return engine_cfg(o);
}

TEST(BacktestRun, ClosesWhatIsOpenAfterTheLastMark) {
  // Entry signal at bar 1 fills at bar 2's open (100); nothing closes it before the end.
  CandleMap candles;
  candles["BTC/USD"] = hourly({100, 100, 100, 110, 120});
  Json cfg = run_cfg();
  Result r = run(cfg, candles, scripted({{1, Side::kLong}}, {}));
  ASSERT_EQ(r.trades.size(), 1u);
  const Trade& t = r.trades[0];
  EXPECT_EQ(t.reason, "end of test");
  EXPECT_EQ(t.exit, 120);
  EXPECT_EQ(t.closed_t, T0 + 4 * H);
  EXPECT_EQ(r.equity.size(), 5u);
  // end is the marked equity of the last step, before the close-out fee; fees include it.
  const double qty = 1.0;  // $100 at 100
  const double entry_fee = 100 * 0.008, exit_fee = 120 * qty * 0.008;
  EXPECT_DOUBLE_EQ(r.stats.end, 1000 - entry_fee + 20);
  EXPECT_DOUBLE_EQ(r.stats.fees, entry_fee + exit_fee);
  EXPECT_DOUBLE_EQ(t.pnl, 20 - entry_fee - exit_fee);
  EXPECT_EQ(r.stats.funding, 0.0);
  EXPECT_FALSE(r.paused);
  EXPECT_EQ(r.events.back(), "2023-11-15 04:00 CLOSE long BTC/USD qty=1.000000 @ 120.00 "
                             "pnl=+18.24 (end of test)");
}

TEST(BacktestRun, HoldoutCutsAtThreeQuartersAndTheCutIsOutOfSample) {
  // Curve from T0 to T0 + 8h: the cut lies at T0 + 6h. Entries at bars 1 and 3 fill at 2 and
  // 4; exits at bars 3 and 5 fill at 4 and 6 (the second exactly at the cut).
  CandleMap candles;
  candles["BTC/USD"] = hourly({100, 100, 100, 100, 105, 105, 90, 90, 90});
  Result r = run(run_cfg(), candles,
                 scripted({{1, Side::kLong}, {4, Side::kLong}}, {{3, true}, {5, true}}));
  ASSERT_EQ(r.trades.size(), 2u);
  ASSERT_EQ(r.trades[1].closed_t, T0 + 6 * H);
  ASSERT_TRUE(r.holdout);
  EXPECT_EQ(r.holdout->cut, static_cast<double>(T0 + 6 * H));
  EXPECT_EQ(r.holdout->in_sample.trades, 1);
  EXPECT_EQ(r.holdout->out_of_sample.trades, 1);
  EXPECT_DOUBLE_EQ(r.holdout->in_sample.net_pnl, r.trades[0].pnl);
  EXPECT_DOUBLE_EQ(r.holdout->out_of_sample.net_pnl, r.trades[1].pnl);
  EXPECT_EQ(r.holdout->out_of_sample.start, 0);
  EXPECT_FALSE(r.holdout->in_sample.funding);
  // Both opened long before a 200-candle average exists.
  ASSERT_TRUE(r.by_regime);
  ASSERT_EQ(r.by_regime->size(), 1u);
  EXPECT_EQ(r.by_regime->begin()->first, "warmup");
  EXPECT_EQ(r.by_regime->begin()->second.trades, 2);
  EXPECT_DOUBLE_EQ(r.by_regime->begin()->second.net_pnl, r.trades[0].pnl + r.trades[1].pnl);

  // Both off: neither is given, and the JSON leaves them out.
  Result off = run(run_cfg({{"sim_regime_split", false}, {"walk_forward", false}}), candles,
                   scripted({{1, Side::kLong}}, {}));
  EXPECT_FALSE(off.by_regime);
  EXPECT_FALSE(off.holdout);
  Json j = to_json(off);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"stats", "trades", "events", "equity", "paused"}));
  EXPECT_EQ(j["equity"][0], Json::array({T0, 1000.0}));
}

TEST(BacktestRun, NoCandlesGiveNoHoldout) {
  Result r = run(run_cfg(), CandleMap{});
  EXPECT_TRUE(r.equity.empty());
  EXPECT_FALSE(r.holdout);
  EXPECT_EQ(r.stats.end, 1000);
  ASSERT_TRUE(r.by_regime);
  EXPECT_TRUE(r.by_regime->empty());
}

TEST(BacktestRun, DrawdownBreakerLeavesItsReason) {
  // A $900 buy at 100 that falls to 50 takes the account 45% under its peak; the next
  // entry signal trips the 20% breaker.
  CandleMap candles;
  candles["BTC/USD"] = hourly({100, 100, 100, 50, 50, 50});
  Result r = run(run_cfg({{"position_usd", 900.0}, {"max_exposure_pct", 1.0}}), candles,
                 scripted({{1, Side::kLong}, {4, Side::kLong}}, {}));
  ASSERT_EQ(r.paused, "drawdown breaker (20% under peak)");
}

TEST(BacktestRun, PairsStepInTheOrderOfTheSettings) {
  FakeClock clock(1'750'000'000);
  CandleMap ab, ba;
  SyntheticOptions o;
  o.n = 1500;
  o.seed = 7;
  Candles btc = synthetic(clock, o);
  o.seed = 8;
  Candles eth = synthetic(clock, o);
  ab["BTC/USD"] = btc;
  ab["ETH/USD"] = eth;
  ba["ETH/USD"] = eth;
  ba["BTC/USD"] = btc;
  Json cfg = engine_cfg({{"pairs", {"BTC/USD", "ETH/USD"}}, {"trend_filter", "off"},
                         {"require_adx", false}, {"max_positions", 1}});
  Result r1 = run(cfg, ab), r2 = run(cfg, ba);
  EXPECT_EQ(r1.events, r2.events);
  EXPECT_EQ(r1.equity, r2.equity);
  // The other order gives another run (one slot, taken by whichever pair steps first).
  Json swapped = cfg;
  swapped["pairs"] = {"ETH/USD", "BTC/USD"};
  EXPECT_NE(run(swapped, ab).events, r1.events);
  // A pair of the map that the settings do not name is still stepped, after them.
  CandleMap extra = ab;
  extra["SYN/USD"] = btc;
  Result r3 = run(cfg, extra);
  EXPECT_EQ(r3.equity.size(), 3 * btc.size());
}

TEST(BacktestRun, WithoutEventLinesTheSameFigures) {
  // Three pairs long enough for the default breakers to pause and write "skip" lines.
  FakeClock clock(1'750'000'000.0);
  CandleMap candles;
  int64_t seed = 3;
  for (const char* pair : {"BTC/USD", "ETH/USD", "SOL/USD"}) {
    SyntheticOptions o;
    o.n = 3000;
    o.seed = seed++;
    candles[pair] = synthetic(clock, o);
  }
  // With the breakers on (pauses, "skip" lines) and off (a trade whenever a signal comes).
  for (const bool breakers : {true, false}) {
    SCOPED_TRACE(breakers ? "breakers on" : "breakers off");
    Json cfg = engine_cfg({{"pairs", {"BTC/USD", "ETH/USD", "SOL/USD"}}});
    if (!breakers) {
      cfg["consecutive_loss_pause"] = 0;
      cfg["max_drawdown_pct"] = 0;
    }
    const Result kept = run(cfg, candles);
    const Result dropped = run(cfg, candles, pair_signals_factory(), {.keep_events = false});
    ASSERT_GT(kept.events.size(), 100u);
    EXPECT_TRUE(dropped.events.empty());
    Result without_lines = kept;
    without_lines.events.clear();
    EXPECT_EQ(text::dump(to_json(dropped)), text::dump(to_json(without_lines)));
    // The statistics and the regime split depend on nothing of each other: run the other
    // way round (as threads may), they give the same result.
    int jobs = 0;
    auto reversed = [&](const std::function<void()>& first, const std::function<void()>& second) {
      second();
      first();
      jobs += 2;
    };
    cfg["sim_regime_split"] = true;
    EXPECT_EQ(text::dump(to_json(run(cfg, candles, pair_signals_factory(), {.both = reversed}))),
              text::dump(to_json(run(cfg, candles))));
    EXPECT_EQ(jobs, 2);
  }
}

TEST(BacktestRun, RefusesCandlesOutOfOrder) {
  CandleMap candles;
  candles["BTC/USD"] = {flat(T0 + H, 100), flat(T0, 100)};
  EXPECT_THROW(run(run_cfg(), candles), ValueError);
}

}  // namespace
}  // namespace qm::backtest
