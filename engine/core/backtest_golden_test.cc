// Golden runs: seeded synthetic candles (three pairs, 2500 candles each, on a fixed clock)
// run through every entry engine. They pin the statistics, the regime and hold-out splits
// and a few event lines, so that any change to the trading core that moves a number shows
// here. When a change is meant to move them, check the new figures and update the table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/backtest.h"
#include "common/clock.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"

namespace qm::backtest {
namespace {

// Runs each row of a table of expected figures through a full backtest and compares the result
// field by field, so a failure names the figure that moved. Settings come from the row's overrides
// laid over the defaults, candles from fixed seeds, and signals from the default factory. Figures
// are compared with a small relative tolerance, while counts, labels, the pause reason and the
// event lines must match exactly. The regime groups are also compared in order, since their order
// of first occurrence is part of the result.
constexpr double INF = std::numeric_limits<double>::infinity();
// Also stands in for a missing funding figure. As NaN, a missing value fails against any number in
// the table, 0 included, where a default of 0 would pass unnoticed in the rows that expect zero
// funding.
constexpr double NONE = std::numeric_limits<double>::quiet_NaN();  // no Sharpe

// Filled by position, and nearly all fields are doubles, so two swapped figures in a row would
// still compile. Keep the order here and in the table the same.
struct GoldenStats {
  // Stats carries only the win rate, so the test counts the wins from the trades and derives the
  // expected rate from these two numbers.
  int64_t trades, wins;
  double profit_factor, max_drawdown, ret, net_pnl, fees, avg_win, avg_loss, avg_hold_h,
      sharpe, end, funding;
};
// The trades that opened in one regime. A row lists its groups in the order their labels first
// occur among the trades.
struct GoldenGroup {
  std::string label;
  int64_t trades;
  double net_pnl;
};
// Trade counts and summed results on either side of the cut. A side without trades is written as 0
// and 0.0.
struct GoldenHoldout {
  int64_t in_trades;
  double in_pnl;
  int64_t out_trades;
  double out_pnl;
};
struct Golden {
  std::string name;
  // Laid over the default settings; run_golden sets `pairs` on top, so a row need not name them.
  Json overrides;
  GoldenStats stats;
  std::vector<GoldenGroup> by_regime;
  GoldenHoldout holdout;
  std::string paused;  // empty: not paused
  // The full count catches lines added or lost in the middle, which the three sampled lines would
  // miss.
  std::size_t events;
  // The first event line, the first CLOSE line and the last line.
  std::vector<std::string> lines;
};

// A row can be checked against itself. In "trend", 3 wins of 10.288 against 9 losses of 8.432 give
// 30.86 / 75.88 = 0.407, the profit factor, and 1000 - 45.02 = 954.98 is the end. Group sums need
// not equal net_pnl, which is end minus start: in "trend_futures" they come to 489.88 against
// 487.10, the gap being the funding of 2.78, and in "rules" to -99.75 against -97.84, because
// closes at the end of the test come after the last marked equity.
const std::vector<Golden>& goldens() {
  static const std::vector<Golden> table = {
    {"trend", Json::object(),
     {12, 3, 0.4067334520954092, 0.060361329304151785, -0.0450197985565175, -45.01979855651746, 42.762574574226406, 10.28826932526187, -8.431622948033715, 93.0, -1.0724734104492821, 954.9802014434825, 0.0},
     {{"up", 8, -23.32203092291741}, {"range", 3, -15.076942030237769}, {"down", 1, -6.620825603362642}},
     {12, -45.01979855651783, 0, 0.0},
     "4 losing trades in a row", 573,
     {"2024-05-28 04:00 OPEN long BTC/USD qty=0.004515 @ 41984.34 stop=39803.236357100504 tp=None [trend]",
      "2024-05-29 00:00 CLOSE long BTC/USD qty=0.004515 @ 39783.33 pnl=-12.89 (stop)",
      "2025-06-13 04:00 skip long SOL/USD: 4 losing trades in a row"}},
    {"trend_futures", {{"market_mode", "futures"}, {"leverage", 2.0}, {"consecutive_loss_pause", 0}},
     {143, 69, 1.9494117095026628, 0.10246569250062168, 0.4871006706134082, 487.1006706134083, 34.03515450008584, 14.577697566155038, -6.972728200315411, 108.02797202797203, 2.4282993643189363, 1487.1006706134083, 2.778574627939158},
     {{"up", 52, 174.80187660160368}, {"range", 55, 96.74396631194563}, {"down", 36, 218.33340232780768}},
     {108, 261.31006771908915, 35, 228.56917752226758},
     "", 1256,
     {"2024-05-28 04:00 OPEN long BTC/USD qty=0.004515 @ 41984.34 stop=39803.236357100504 tp=None [trend]",
      "2024-05-29 00:00 CLOSE long BTC/USD qty=0.004515 @ 39783.33 pnl=-10.12 (stop)",
      "2025-06-13 16:00 CLOSE long SOL/USD qty=0.009307 @ 37599.02 pnl=+2.57 (time)"}},
    {"breakout", {{"entry_engine", "breakout"}, {"consecutive_loss_pause", 0}},
     {53, 15, 0.6514226868147965, 0.14464601997655435, -0.09133217189875542, -91.3321718987554, 174.44591680398275, 11.378795379665123, -6.895107962992955, 82.26415094339623, -0.8596888450509315, 908.6678281012446, 0.0},
     {{"range", 15, -68.58570474480294}, {"up", 36, -6.60704271568803}, {"down", 2, -16.139424438264484}},
     {39, -53.26820636874454, 14, -38.06396553001092},
     "", 154,
     {"2024-05-29 04:00 OPEN long ETH/USD qty=0.005615 @ 34470.18 stop=32709.45528197497 tp=None [breakout]",
      "2024-06-05 08:00 CLOSE long ETH/USD qty=0.005615 @ 35719.45 pnl=+3.86 (signal)",
      "2025-06-09 16:00 CLOSE long SOL/USD qty=0.006396 @ 36896.86 pnl=-1.55 (time)"}},
    {"dip", {{"entry_engine", "dip"}, {"timeframe", "1h"}, {"consecutive_loss_pause", 0}},
     {35, 1, 0.006133823070248751, 0.2109904664565306, -0.21099046645653063, -210.9904664565306, 216.56452137445336, 1.3021654431903342, -6.243900938227086, 5.628571428571429, -9.458435918297813, 789.0095335434694, 0.0},
     {{"up", 28, -176.97006882643424}, {"range", 7, -34.02039763009641}},
     {35, -210.99046645653058, 0, 0.0},
     "drawdown breaker (20% under peak)", 286,
     {"2025-03-11 23:00 OPEN long BTC/USD qty=0.011061 @ 34890.84 stop=33991.788114227 tp=None [dip]",
      "2025-03-12 07:00 CLOSE long BTC/USD qty=0.011061 @ 33974.79 pnl=-16.23 (stop)",
      "2025-06-15 13:00 skip long SOL/USD: drawdown breaker (20% under peak)"}},
    {"rules", {{"entry_engine", "rules"}, {"consecutive_loss_pause", 0}},
     {54, 30, 0.4546588550540181, 0.09783589483932746, -0.09783589483932742, -97.83589483932747, 185.50578944406004, 2.771979724716855, -7.621042936652788, 31.40740740740741, -1.7560104336741542, 902.1641051606725, 0.0},
     {{"up", 50, -85.48830726198534}, {"range", 4, -14.257331476175871}},
     {37, -75.4057963244373, 17, -24.33984241372392},
     "", 166,
     {"2024-05-29 08:00 OPEN long BTC/USD qty=0.004862 @ 39272.73 stop=37284.09072320395 tp=None [rules]",
      "2024-05-31 12:00 CLOSE long BTC/USD qty=0.004862 @ 39133.22 pnl=-3.73 (time)",
      "2025-06-15 08:00 CLOSE long ETH/USD qty=0.006590 @ 36225.48 pnl=-7.39 (end of test)"}},
    {"grid", {{"entry_engine", "grid"}, {"consecutive_loss_pause", 0}},
     {64, 46, 0.27842408940135693, 0.036391209331009734, -0.03207521160634108, -32.0752116063411, 15.201747775909656, 0.2690521583649033, -2.4695339383959602, 32.375, -1.7637184755758664, 967.9247883936589, 0.0},
     {{"warmup", 15, 2.9922759757504034}, {"down", 35, -21.768950642559147}, {"range", 14, -13.298536939532987}},
     {64, -32.07521160634172, 0, 0.0},
     "", 134,
     {"2024-04-24 20:00 GRID BTC/USD 27954.78–32816.48 ×10 step=1.62% net/fill=+0.82% budget=$250",
      "2024-04-25 12:00 CLOSE long BTC/USD qty=0.000823 @ 29806.46 pnl=+0.20 (grid)",
      "2024-10-20 08:00 CLOSE long SOL/USD qty=0.000839 @ 25988.72 pnl=-1.47 (grid stop)"}},
    {"grid_follow", {{"entry_engine", "grid"},
                     {"grid_follow_up", true},
                     {"consecutive_loss_pause", 0}},
     {244, 226, 1.0231467739879898, 0.0306220582260284, 0.0010629671587696343, 1.0629671587695384, 53.011600461389236, 0.2079020998768301, -2.5512726340774656, 42.40983606557377, 0.051149096214124265, 1001.0629671587695, 0.0},
     {{"warmup", 128, 27.05654880827512}, {"up", 92, -17.680512184821254}, {"range", 23, -8.502883806544544}, {"down", 1, 0.18981434185993462}},
     {244, 1.062967158769286, 0, 0.0},
     "", 524,
     {"2024-04-24 20:00 GRID BTC/USD 27954.78–32816.48 ×10 step=1.62% net/fill=+0.82% budget=$250",
      "2024-04-25 12:00 CLOSE long BTC/USD qty=0.000823 @ 29806.46 pnl=+0.20 (grid)",
      "2024-07-30 00:00 CLOSE long BTC/USD qty=0.000510 @ 43465.06 pnl=-1.56 (grid stop)"}},
    {"dca", {{"entry_engine", "dca"}, {"consecutive_loss_pause", 0}},
     {369, 238, 0.3256750376164753, 0.18143003201028454, -0.18143003201028451, -181.43003201028455, 195.1205860319915, 0.3692193631927898, -2.059708011959677, 32.0, -4.291260385187305, 818.5699679897155, 0.0},
     {{"up", 295, -112.56511169144802}, {"range", 65, -58.65223841153202}, {"down", 9, -10.730191023853775}},
     {272, -158.6347530647524, 97, -23.312788062081506},
     "", 1047,
     {"2024-05-28 04:00 OPEN long BTC/USD qty=0.000476 @ 41984.34 stop=39803.236357100504 tp=None [dca]",
      "2024-05-28 08:00 CLOSE long SOL/USD qty=0.000498 @ 41377.23 pnl=+0.26 (dca tp)",
      "2025-06-15 08:00 CLOSE long ETH/USD qty=0.000884 @ 36225.48 pnl=-1.20 (end of test)"}},
  };
  return table;
}

// Money within 1e-9 relative (exact for 0 and infinity).
void expect_money(double actual, double expected, const char* what) {
  SCOPED_TRACE(what);
  // These expectations cannot use a relative tolerance: it would be 0, infinite or NaN.
  if (std::isnan(expected) || std::isinf(expected) || expected == 0) {
    // NaN equals nothing, itself included, so the test compares whether both are NaN and only
    // then, for a real number, the values.
    EXPECT_EQ(std::isnan(actual), std::isnan(expected));
    if (!std::isnan(expected)) {
      EXPECT_EQ(actual, expected);
    }
    return;
  }
  // An expected 954.98 may be off by about 9.5e-7. The absolute value keeps the tolerance positive
  // for losses.
  EXPECT_NEAR(actual, expected, 1e-9 * std::fabs(expected));
}

// Builds the settings and candles of one row and runs them with the default signals and options,
// which keep the event lines the test reads.
Result run_golden(const Golden& g) {
  Json overrides = g.overrides;
  overrides["pairs"] = {"BTC/USD", "ETH/USD", "SOL/USD"};
  const Json cfg = settings::merged(overrides);
  // Fixed so that candle times, and with them the dates in the expected lines, do not follow the
  // wall clock.
  FakeClock clock(1'750'000'000.0);
  CandleMap candles;
  int64_t seed = 7;
  // Seeds 7, 8 and 9 go to the pairs in settings order. Reordering the pairs would hand each of
  // them another series and move every figure.
  for (const Json& pair : cfg["pairs"]) {
    SyntheticOptions o;
    o.n = 2500;
    o.seed = seed++;
    // Taken from the merged record, so "dip" gets hourly candles and rows without a timeframe get
    // the default length. An unknown timeframe must not reach this line, as the result is
    // dereferenced unchecked.
    o.tf_min = *timeframe_minutes(cfg["timeframe"].get<std::string>());
    candles[pair.get<std::string>()] = synthetic(clock, o);
  }
  return run(cfg, candles);
}

TEST(BacktestGolden, EveryEntryEngine) {
  for (const Golden& g : goldens()) {
    SCOPED_TRACE(g.name);
    const Result r = run_golden(g);
    const Stats& s = r.stats;
    const GoldenStats& e = g.stats;
    int64_t wins = 0;
    // The same rule as in stats(): a result of exactly 0 is not a win.
    for (const Trade& t : r.trades) wins += t.pnl > 0;
    EXPECT_EQ(s.trades, e.trades);
    EXPECT_EQ(wins, e.wins);
    // The guard avoids dividing by zero for a row without trades, where the rate is 0. For "trend"
    // the expected rate is 3 / 12 = 0.25.
    expect_money(s.win_rate, e.trades ? static_cast<double>(e.wins) / e.trades : 0.0, "win_rate");
    expect_money(s.profit_factor, e.profit_factor, "profit_factor");
    expect_money(s.max_drawdown, e.max_drawdown, "max_drawdown");
    expect_money(s.ret, e.ret, "return");
    expect_money(s.net_pnl, e.net_pnl, "net_pnl");
    expect_money(s.fees, e.fees, "fees");
    expect_money(s.avg_win, e.avg_win, "avg_win");
    expect_money(s.avg_loss, e.avg_loss, "avg_loss");
    expect_money(s.avg_hold_h, e.avg_hold_h, "avg_hold_h");
    expect_money(s.sharpe.value_or(NONE), e.sharpe, "sharpe");
    expect_money(s.end, e.end, "end");
    expect_money(s.funding.value_or(NONE), e.funding, "funding");

    // An assertion, not an expectation, because the next lines dereference the optional. It ends
    // the whole test, so rows after the failing one are not reached.
    ASSERT_TRUE(r.by_regime);
    // Must hold before the loop, which walks the result's groups and indexes the row's list in
    // step with them.
    ASSERT_EQ(r.by_regime->size(), g.by_regime.size());
    std::size_t k = 0;
    for (const auto& [label, group] : *r.by_regime) {
      const GoldenGroup& eg = g.by_regime[k++];
      EXPECT_EQ(label, eg.label);
      EXPECT_EQ(group.trades, eg.trades);
      expect_money(group.net_pnl, eg.net_pnl, "regime net_pnl");
    }
    ASSERT_TRUE(r.holdout);
    EXPECT_EQ(r.holdout->in_sample.trades, g.holdout.in_trades);
    EXPECT_EQ(r.holdout->out_of_sample.trades, g.holdout.out_trades);
    expect_money(r.holdout->in_sample.net_pnl, g.holdout.in_pnl, "in-sample net_pnl");
    expect_money(r.holdout->out_of_sample.net_pnl, g.holdout.out_pnl, "out-of-sample net_pnl");

    // No pause reads as an empty text, matching how the table writes it.
    EXPECT_EQ(r.paused.value_or(""), g.paused);
    // Stops here on a different count. As the rows expect at least one line, this also guards
    // front() and back() below against an empty list.
    ASSERT_EQ(r.events.size(), g.events);
    // Stays empty when no position was closed, which then fails the comparison with the row's
    // second line.
    std::string first_close;
    for (const std::string& line : r.events)
      if (line.find(" CLOSE ") != std::string::npos) {
        // Only the first match counts; the closes after it are covered by the trade figures and
        // the number of lines.
        first_close = line;
        break;
      }
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments. Lines are compared as whole text, so the time, rounding and reason wording are
    // pinned too.
    EXPECT_EQ((std::vector<std::string>{r.events.front(), first_close, r.events.back()}), g.lines);
  }
}

}  // namespace
}  // namespace qm::backtest
