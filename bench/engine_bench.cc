// Backtest walk of the trading engine: 10 pairs x 20,000 candles of a seeded random walk,
// first with signals answered from precomputed tables (the engine alone, a trade opening and
// closing every few dozen bars per pair), then with the real signals; then the grid and DCA
// ladders with their default settings, the grid also on a walk that keeps returning to its
// range (so that it trades to the end). Reports candle steps per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/settings/record.h"
#include "engine/core/signal_source.h"
#include "engine/core/sim_broker.h"

namespace qm {
namespace {

constexpr int PAIR_COUNT = 10;
constexpr int CANDLES = 20000;
constexpr int64_t START = 1'700'006'400;

// The settings of the table-signal walk, laid over the defaults.
Json bench_cfg() {
  Json cfg = settings::defaults();
  Json over = {{"market_mode", "spot"},
          {"leverage", 1.0},
          {"funding_rate_pct_8h", 0.0001},
          {"entry_engine", "trend"},
          {"order_type", "limit"},
          {"limit_timeout_bars", 2},
          {"tp_pct", 0.03},
          {"sl_mode", "atr"},
          {"sl_pct", 0.035},
          {"sl_atr_mult", 2.5},
          {"trail_enabled", true},
          {"trail_arm_pct", 0.02},
          {"trail_pct", 0.01},
          {"time_exit_hours", 48},
          {"time_exit_min_profit_pct", 0.01},
          {"flat_at_session_end", false},
          {"sizing_mode", "risk"},
          {"risk_per_trade_pct", 0.01},
          {"position_pct", 0.1},
          {"position_usd", 100.0},
          {"max_exposure_pct", 0.6},
          {"max_positions", 3},
          {"max_per_pair", 1},
          {"daily_loss_limit_pct", 0.05},
          {"max_drawdown_pct", 0.0},
          {"cooldown_after_loss_min", 60},
          {"max_trades_per_day", 10},
          {"consecutive_loss_pause", 0},
          {"maker_fee_pct", 0.0016},
          {"taker_fee_pct", 0.0026},
          {"slippage_bps", 5.0},
          {"sim_realistic_fills", true}};
  for (auto it = over.begin(); it != over.end(); ++it) cfg[it.key()] = it.value();
  return cfg;
}

class TableSignals : public SignalSource {
 public:
  explicit TableSignals(const Candles& cs) : atr_(cs.size()) {
    for (std::size_t i = 0; i < cs.size(); ++i) atr_[i] = (cs[i].h - cs[i].l) * 1.5;
  }
  std::optional<Side> entry(std::size_t i) const override {
    return i % 40 == 7 ? std::optional<Side>(Side::kLong) : std::nullopt;
  }
  bool exit_signal(std::size_t i, Side) const override { return i % 40 == 30; }
  bool filters_ok(std::size_t, Side) const override { return true; }
  bool in_session(std::size_t) const override { return true; }
  std::optional<double> atr_at(std::size_t i) const override { return atr_[i]; }

 private:
  std::vector<double> atr_;
};

// Hourly candles of a seeded walk. pull > 0 draws the log price back toward 100 by that share
// each hour (a market that ranges); 0 is a plain random walk.
CandleMap make_candles(double pull = 0) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> step(0.0, 0.01);
  CandleMap m;
  const char* pairs[PAIR_COUNT] = {"BTC/USD", "ETH/USD", "SOL/USD",  "XRP/USD",  "ADA/USD",
                               "LINK/USD", "DOGE/USD", "LTC/USD", "AVAX/USD", "DOT/USD"};
  for (const char* pair : pairs) {
    Candles cs;
    cs.reserve(CANDLES);
    double px = 100;
    for (int k = 0; k < CANDLES; ++k) {
      double o = px;
      double c = o * std::exp(step(rng) - pull * std::log(o / 100));
      double h = std::max(o, c) * (1 + std::abs(step(rng)) / 2);
      double l = std::min(o, c) * (1 - std::abs(step(rng)) / 2);
      cs.push_back({START + int64_t{k} * 3600, o, h, l, c, 1.0});
      px = c;
    }
    m[pair] = std::move(cs);
  }
  return m;
}

// Runs the whole walk once per iteration and reports candle steps per second.
void walk(benchmark::State& state, const Json& cfg, const SignalFactory& make_signals,
          double pull = 0) {
  const CandleMap candles = make_candles(pull);
  std::size_t trades = 0;
  for (auto _ : state) {
    SimBroker broker(cfg, 10000);
    Engine engine(cfg, broker, candles, make_signals);
    engine.run();
    engine.close_all();
    trades = engine.trades().size();
    benchmark::DoNotOptimize(engine.equity_curve().data());
  }
  state.counters["candle_steps/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * PAIR_COUNT * CANDLES, benchmark::Counter::kIsRate);
  state.counters["trades"] = static_cast<double>(trades);
}

void BM_EngineRun(benchmark::State& state) {
  walk(state, bench_cfg(), [](const Json&, const Candles& cs) {
    return std::make_unique<TableSignals>(cs);
  });
}
BENCHMARK(BM_EngineRun)->Unit(benchmark::kMillisecond);

// The same walk with the real signals of the default trend settings (filters off so that
// it trades), their construction over every pair included.
void BM_EngineRunWithPairSignals(benchmark::State& state) {
  walk(state,
       settings::merged({{"trend_filter", "off"}, {"consecutive_loss_pause", 0},
                         {"max_drawdown_pct", 0.0}, {"trail_enabled", true}}),
       pair_signals_factory());
}
BENCHMARK(BM_EngineRunWithPairSignals)->Unit(benchmark::kMillisecond);

// The ladders with their default settings and the real signals.
void BM_GridRun(benchmark::State& state) {
  walk(state, settings::merged({{"entry_engine", "grid"}}), pair_signals_factory());
}
BENCHMARK(BM_GridRun)->Unit(benchmark::kMillisecond);

void BM_GridRunInRange(benchmark::State& state) {
  walk(state, settings::merged({{"entry_engine", "grid"}}), pair_signals_factory(), 0.05);
}
BENCHMARK(BM_GridRunInRange)->Unit(benchmark::kMillisecond);

void BM_DcaRun(benchmark::State& state) {
  walk(state, settings::merged({{"entry_engine", "dca"}}), pair_signals_factory());
}
BENCHMARK(BM_DcaRun)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
