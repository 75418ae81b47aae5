// Backtests: one settings record run over candles of one or more pairs with the engine's
// bar step, everything still open closed at the end, and the statistics of the whole run,
// of each market regime (labelled by moving averages) and of the first three quarters of
// the history against the held-out last quarter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/market.h"
#include "engine/core/records.h"
#include "engine/core/signal_source.h"
#include "common/text/json.h"

namespace qm::backtest {

using EquityCurve = std::vector<std::pair<int64_t, double>>;

// The statistics of a group of trades (and, for a whole run, of its equity curve).
struct Stats {
  int64_t trades = 0;
  double win_rate = 0.0;       // wins / trades
  double profit_factor = 0.0;  // gross win / gross loss; +infinity with wins and no loss
  double max_drawdown = 0.0;   // largest fall from a running peak, as a fraction of it
  double ret = 0.0;            // end / start - 1 (JSON key "return")
  double net_pnl = 0.0;        // end - start, or the trades' summed results
  double fees = 0.0;
  double fees_pct_of_start = 0.0;
  double avg_win = 0.0;
  double avg_loss = 0.0;  // 0 or negative
  double avg_hold_h = 0.0;
  std::optional<double> sharpe;  // annualised, from the curve; none for 30 points or fewer
  double start = 0.0;
  double end = 0.0;
  std::optional<double> funding;  // futures holding cost; set for a whole run only
  bool operator==(const Stats&) const = default;
};

// Statistics of the trades closed before the cut (in sample) and at or after it.
struct Holdout {
  Stats in_sample;
  Stats out_of_sample;
  double cut = 0.0;  // Unix time, fractional
  bool operator==(const Holdout&) const = default;
};

// What a backtest gives.
struct Result {
  Stats stats;                       // the whole run, with funding
  std::vector<Trade> trades;         // in closing order, the end-of-test closes included
  std::vector<std::string> events;   // event lines, oldest first
  EquityCurve equity;                // one point per pair and candle stepped
  std::optional<std::string> paused;  // the engine's pause reason at the end
  std::optional<OrderedMap<Stats>> by_regime;  // with sim_regime_split: label -> stats
  std::optional<Holdout> holdout;              // with walk_forward and a non-empty curve
};

// Market regime of a candle.
enum class RegimeLabel : uint8_t { kUp, kDown, kRange, kWarmup, kUnknown };
// "up", "down", "range", "warmup", "unknown".
std::string_view to_text(RegimeLabel label);

// What a run keeps besides its figures.
struct RunOptions {
  // The event lines; without them the result's list stays empty and the engine makes no
  // lines at all (a long run would write one per paused signal).
  bool keep_events = true;
  // Runs two independent jobs and returns when both are done, rethrowing a failure of
  // either (the first job's first). Left empty, they run one after the other on this
  // thread; a caller with threads may run them side by side (the statistics and the regime
  // split after the walk).
  std::function<void(const std::function<void()>&, const std::function<void()>&)> both{};
};

// Runs a valid settings record over candles by pair (each list in time order): pairs are
// stepped in the order of the record's `pairs` (pairs of the map not named there follow in
// map order), then every open position closes at its pair's last close as a taker with
// the reason "end of test" (trades but no equity point: `end` is the last marked equity).
// Statistics as in stats(), plus by_regime and holdout when the record turns them on.
// Signals come from make_signals (PairSignals unless a test scripts its own). ValueError
// when a candle list is not strictly rising in time.
Result run(const Json& cfg, const CandleMap& candles,
           const SignalFactory& make_signals = pair_signals_factory(),
           const RunOptions& options = {});

// Statistics of trades with an equity curve (may be empty) and the starting equity. A
// trade wins when its pnl is above 0; a pnl of exactly 0 counts as a loss (unlike the
// engine's losing streak, which a result of exactly 0 ends).
Stats stats(const std::vector<Trade>& trades, const EquityCurve& curve, double start);

// One label per candle from the closes and their 50- and 200-candle simple averages:
// warmup until both exist; up when close > s200 and s50 > 1.01 s200; down when close < s200
// and s50 < 0.99 s200; range otherwise.
std::vector<RegimeLabel> regime_labels(const Candles& candles);

// Trades by the label of the candle of their pair that opened at their opening time
// ("unknown" when there is none), labels in the order they first occur. Each pair's candles
// are walked once per call, up to its last trade's opening candle.
OrderedMap<std::vector<Trade>> split_by_regime(const std::vector<Trade>& trades,
                                               const CandleMap& candles);

// JSON objects, keys in field order ("return" for ret; funding only when set). An infinite
// profit factor stays infinite in the value; text::dump writes it as null.
Json to_json(const Stats& s);
// {in_sample, out_of_sample, cut}.
Json to_json(const Holdout& h);
// {stats, trades, events, equity ([t, e] lists), paused, then by_regime and holdout when
// present}.
Json to_json(const Result& r);

}  // namespace qm::backtest
