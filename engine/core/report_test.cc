/*
 * Checks the report text as a reader sees it, mostly by comparing whole strings, so spacing,
 * rounding and line order are all fixed. Results are filled in by hand, or from some_stats, to
 * push each conditional line over or under its threshold. Settings come from settings::merged,
 * which lays a test's overrides on the defaults; the fee and break-even figures expected in the
 * header therefore follow those defaults.
 */
#include "engine/core/report.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/core/settings/record.h"

namespace qm::backtest {
namespace {

// Keeps empty pieces, so a final line feed would show up as an extra empty line, and a text
// without any gives one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// A quiet baseline: a win rate of 0.5 stays below the 0.6 of the mean-reversion warning, and zero
// funding is not printed. The caller's trade count decides on the few-trades warning.
Stats some_stats(int64_t trades) {
  Stats s;
  s.trades = trades;
  s.win_rate = 0.5;
  s.profit_factor = 1.5;
  s.start = s.end = 1000;
  s.funding = 0.0;
  return s;
}

TEST(Report, HeaderOfTheDefaultsAndFewTrades) {
  Result r;
  // Computed from empty input rather than filled in by hand, so this also pins that no trades give
  // zeros and a profit factor of 0.00.
  r.stats = stats({}, {}, 1000);
  r.stats.funding = 0.0;
  // Present but empty, which is what brings out the "(no trades)" line.
  r.by_regime = OrderedMap<Stats>{};
  std::string text = report("custom", settings::merged(), r, "SYNTHETIC 2500 bars");
  EXPECT_EQ(text,
            "═══ custom  [SYNTHETIC 2500 bars]  trend @ 4h  fees 0.40%/0.80%  break-even/trade 0.80%\n"
            "⚠️  ONLY 0 TRADES — NOT ENOUGH TO TRUST THESE NUMBERS\n"
            "trades    0   win 0%   profit factor 0.00   max drawdown 0.0%   avg hold 0h\n"
            "return +0.0%  ($1000 → $1000)   fees $0.00 = 0.0% of start\n"
            "by regime   (no trades)");
}

TEST(Report, DcaLadderLine) {
  Result r;
  r.stats = some_stats(40);
  // Both percentages expected below come from the default DCA settings and move when those
  // defaults do.
  auto lines = lines_of(report("DCA", settings::merged({{"entry_engine", "dca"}}), r, "x"));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "DCA ladder: up to 44% of the account per coin, last buy 19.9% under the first");
  // With 40 trades there is no warning in between, so the trades line comes straight after the
  // ladder.
  EXPECT_EQ(lines[2].substr(0, 6), "trades");
}

TEST(Report, EveryLineAndWarning) {
  Result r;
  Stats& s = r.stats;
  // The figures are chosen so that all the optional lines but the DCA ladder appear: 12 trades are
  // under 30, fees of 61.2 stand against a loss, and a loss of 25 is more than twice a win of 10
  // at a win rate above 0.6.
  s.trades = 12;
  s.win_rate = 0.75;
  s.profit_factor = 1.2345;
  s.max_drawdown = 0.1234;
  s.ret = -0.05;
  s.net_pnl = -50;
  s.fees = 61.2;
  s.fees_pct_of_start = 0.0612;
  s.avg_win = 10;
  s.avg_loss = -25;
  s.avg_hold_h = 13.6;
  s.sharpe = -0.456;
  s.start = 1000;
  s.end = 950;
  s.funding = 1.234;
  r.paused = "drawdown breaker (20% under peak)";
  Stats up = some_stats(10), warm = some_stats(2), range = some_stats(0);
  up.win_rate = 0.8;
  up.net_pnl = -62.6;
  warm.net_pnl = 12.4;
  // Filled as warmup, range, up, yet printed as up, warmup: the report uses its own order and
  // drops range, which has no trades.
  r.by_regime = OrderedMap<Stats>{};
  (*r.by_regime)["warmup"] = warm;
  (*r.by_regime)["range"] = range;
  (*r.by_regime)["up"] = up;
  Stats in = some_stats(8), out = some_stats(4);
  in.win_rate = 0.75;
  in.net_pnl = 30.2;
  out.win_rate = 0.25;
  out.net_pnl = -80.7;
  r.holdout = Holdout{in, out, 1.7e9};

  std::string text = report("My test", settings::merged(), r, "REAL Kraken data, 500 days");
  EXPECT_EQ(text,
            "═══ My test  [REAL Kraken data, 500 days]  trend @ 4h  fees 0.40%/0.80%  "
            "break-even/trade 0.80%\n"
            "⚠️  ONLY 12 TRADES — NOT ENOUGH TO TRUST THESE NUMBERS\n"
            "trades   12   win 75%   profit factor 1.23   max drawdown 12.3%   avg hold 14h\n"
            "return -5.0%  ($1000 → $950)   fees $61.20 = 6.1% of start   funding $+1.23   "
            "sharpe -0.46\n"
            "⚠️  the exchange made more than you did: fees exceed net profit\n"
            "⚠️  high win rate, losses 2× wins — this is the mean-reversion trap the research "
            "warned about\n"
            "⏸  bot paused during test: drawdown breaker (20% under peak)\n"
            "by regime   up: 10t 80% $-63   warmup: 2t 50% $+12\n"
            "first 75%   8t  win 75%  $+30     LAST 25% (held out)   4t  win 25%  $-81\n"
            "⚠️  profitable early, not in the held-out quarter — classic in-sample flattery");
  std::vector<std::string> warnings;
  for (const std::string& line : lines_of(text))
    if (is_warning_line(line)) warnings.push_back(line);
  // Few trades, fees, mean reversion, the pause and the lost early profit.
  EXPECT_EQ(warnings.size(), 5u);

  // A grid never gets the mean-reversion warning; a held-out quarter without trades is no
  // flattery.
  r.holdout->out_of_sample.trades = 0;
  // The averages and the win rate still meet the mean-reversion conditions, so the engine alone
  // suppresses that line. Likewise the held-out net is still -80.7, and just the missing trades
  // silence the other.
  std::string grid = report("g", settings::merged({{"entry_engine", "grid"}}), r, "x");
  EXPECT_EQ(grid.find("mean-reversion"), std::string::npos);
  EXPECT_EQ(grid.find("flattery"), std::string::npos);
}

TEST(Report, ProfitFactorAndFeeConditions) {
  Result r;
  r.stats = some_stats(40);
  r.stats.profit_factor = std::numeric_limits<double>::infinity();
  r.stats.net_pnl = 5;
  r.stats.fees = 5;  // not above the profit
  std::string text = report("n", settings::merged(), r, "x");
  EXPECT_NE(text.find("profit factor ∞   "), std::string::npos);
  // 40 trades, a win rate of 0.5 and fees equal to the profit keep clear of the thresholds.
  EXPECT_EQ(text.find("⚠️"), std::string::npos);
  r.stats.fees = 5.01;
  EXPECT_NE(report("n", settings::merged(), r, "x").find("fees exceed net profit"),
            std::string::npos);
  r.stats.trades = 0;  // fees without trades cannot happen; the warning needs a trade
  EXPECT_EQ(report("n", settings::merged(), r, "x").find("fees exceed"), std::string::npos);
}

TEST(Report, FmtPct) {
  EXPECT_EQ(fmt_pct(0.1234), "+12.3%");
  EXPECT_EQ(fmt_pct(-0.05), "-5.0%");
  EXPECT_EQ(fmt_pct(0.0), "+0.0%");
  EXPECT_EQ(fmt_pct(Json(0.1234)), "+12.3%");
  // A JSON integer is read as a fraction like any other number, so 2 means 200%.
  EXPECT_EQ(fmt_pct(Json(2)), "+200.0%");
  EXPECT_EQ(fmt_pct(Json(nullptr)), "None");
  EXPECT_EQ(fmt_pct(Json("n/a")), "n/a");
}

}  // namespace
}  // namespace qm::backtest
