// The grid ladder trading inside its range the whole time, on 10, 20 and 40 pairs: the cost
// of a candle step must not grow with the number of pairs. Each iteration runs the 10-pair
// walk and the N-pair walk back to back, so every line carries its own 10-pair yardstick and
// the ratio of the two costs per step (1.0 is flat).
// The candles are "chop": the chop regime's volatility per 4-hour candle, with the log price
// pulled back toward its start so that it stays inside the ladder's range.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "engine/core/engine.h"
#include "engine/core/settings/record.h"
#include "engine/core/signal_source.h"
#include "engine/core/sim_broker.h"
#include "engine/core/synthetic.h"

namespace qm {
namespace {

constexpr int64_t CANDLES = 20000;
constexpr int64_t START = 1'700'006'400;
constexpr int64_t TF = 4 * 3600;
constexpr double PULL = 0.1;  // share of the log distance to the start taken back per candle

double chop_vol() {
  for (const RegimeKind& k : REGIME_KINDS)
    if (k.kind == "chop") return k.vol;
  return 0.009;
}

// Candles of `pairs` pairs named P00/USD, P01/USD..., each its own seeded walk.
CandleMap chop_candles(int pairs) {
  CandleMap m;
  const double vol = chop_vol();
  for (int p = 0; p < pairs; ++p) {
    std::mt19937_64 rng(1000 + static_cast<uint64_t>(p));
    std::normal_distribution<double> step(0.0, vol);
    const double base = 50.0 + 10.0 * p;
    Candles cs;
    cs.reserve(CANDLES);
    double px = base;
    for (int64_t k = 0; k < CANDLES; ++k) {
      const double o = px;
      const double c = o * std::exp(step(rng) - PULL * std::log(o / base));
      const double h = std::max(o, c) * (1 + std::abs(step(rng)) / 2);
      const double l = std::min(o, c) * (1 - std::abs(step(rng)) / 2);
      cs.push_back({START + k * TF, o, h, l, c, 1.0});
      px = c;
    }
    char name[16];
    std::snprintf(name, sizeof name, "P%02d/USD", p);
    m[name] = std::move(cs);
  }
  return m;
}

// The default grid settings, with a ladder budget that every pair's ladder can have at once.
Json grid_cfg() {
  return settings::merged({{"entry_engine", "grid"}, {"grid_capital_usd", 200.0}});
}

struct WalkResult {
  double seconds = 0;
  std::size_t trades = 0;
};

WalkResult walk_once(const Json& cfg, const CandleMap& candles) {
  const auto t0 = std::chrono::steady_clock::now();
  SimBroker broker(cfg, 10000);
  Engine engine(cfg, broker, candles);
  engine.run();
  engine.close_all();
  benchmark::DoNotOptimize(engine.equity_curve().data());
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), engine.trades().size()};
}

void BM_GridStress(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  const Json cfg = grid_cfg();
  const CandleMap base = chop_candles(10);
  const CandleMap candles = chop_candles(pairs);
  double base_s = 0;
  double own_s = 0;
  std::size_t trades = 0;
  for (auto _ : state) {
    base_s += walk_once(cfg, base).seconds;
    const WalkResult r = walk_once(cfg, candles);
    own_s += r.seconds;
    trades = r.trades;
    state.SetIterationTime(r.seconds);
  }
  const double n = static_cast<double>(state.iterations());
  const double own_ns = own_s / n / static_cast<double>(pairs * CANDLES) * 1e9;
  const double base_ns = base_s / n / static_cast<double>(10 * CANDLES) * 1e9;
  state.counters["pairs"] = pairs;
  state.counters["steps/s"] = 1e9 / own_ns;
  state.counters["ns/step"] = own_ns;
  state.counters["ns/step@10"] = base_ns;
  state.counters["cost_vs_10"] = own_ns / base_ns;
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_GridStress)
    ->Arg(10)
    ->Arg(20)
    ->Arg(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
