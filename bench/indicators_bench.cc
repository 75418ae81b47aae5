// Indicator and signal build times over 10 pairs x 20,000 hourly candles, and the cost of
// the per-bar questions the engine asks. Candles are the seeded synthetic regime walks, so
// every run measures the same data.
#include <benchmark/benchmark.h>

#include "common/clock.h"
#include "engine/core/indicators.h"
#include "engine/core/settings/record.h"
#include "engine/core/signals.h"
#include "engine/core/synthetic.h"

namespace qm {
namespace {

constexpr int PAIR_COUNT = 10;
constexpr int CANDLES = 20000;

const std::vector<Candles>& pairs() {
  static const std::vector<Candles> all = [] {
    std::vector<Candles> v;
    FakeClock clock;
    for (int p = 0; p < PAIR_COUNT; ++p) {
      SyntheticOptions o;
      o.tf_min = 60;
      o.n = CANDLES;
      o.seed = 7 + p;
      v.push_back(synthetic(clock, o));
    }
    return v;
  }();
  return all;
}

void set_rate(benchmark::State& state) {
  state.counters["candles/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * PAIR_COUNT * CANDLES, benchmark::Counter::kIsRate);
}

// PairSignals for every pair under the default settings with the given entry engine: all
// the series that engine needs (default trend: closes, SMA(200) trend filter, ATR(14),
// EMA(12), EMA(26), ADX(14), the 10-close re-entry high).
void BM_PairSignalsBuild(benchmark::State& state, const char* engine) {
  const Json cfg = settings::merged({{"entry_engine", engine}});
  const auto& all = pairs();
  for (auto _ : state) {
    for (const Candles& c : all) {
      PairSignals s(cfg, c);
      benchmark::DoNotOptimize(s);
    }
  }
  set_rate(state);
}
BENCHMARK_CAPTURE(BM_PairSignalsBuild, trend, "trend")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PairSignalsBuild, breakout, "breakout")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PairSignalsBuild, dip, "dip")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PairSignalsBuild, rules, "rules")->Unit(benchmark::kMillisecond);

// Every bar of every pair asked what the engine asks of a signal engine at each step.
void BM_PairSignalsBarQuestions(benchmark::State& state) {
  const Json cfg = settings::merged({{"entry_engine", "trend"}});
  std::vector<PairSignals> sigs;
  for (const Candles& c : pairs()) sigs.emplace_back(cfg, c);
  for (auto _ : state) {
    int n = 0;
    for (const PairSignals& s : sigs) {
      for (size_t i = 0; i < s.size(); ++i) {
        n += s.entry(i).has_value();
        n += s.exit_signal(i, "long");
        n += s.in_session(i);
        n += s.atr_at(i).has_value();
      }
    }
    benchmark::DoNotOptimize(n);
  }
  set_rate(state);
}
BENCHMARK(BM_PairSignalsBarQuestions)->Unit(benchmark::kMillisecond);

// Single indicators over all pairs, for reference.
template <typename F>
void run_each(benchmark::State& state, F f) {
  const auto& all = pairs();
  std::vector<std::vector<double>> close;
  for (const Candles& c : all) close.push_back(closes(c));
  for (auto _ : state)
    for (int p = 0; p < PAIR_COUNT; ++p) benchmark::DoNotOptimize(f(all[p], close[p]));
  set_rate(state);
}
void BM_Sma200(benchmark::State& s) { run_each(s, [](auto&, auto& v) { return sma(v, 200); }); }
void BM_Ema26(benchmark::State& s) { run_each(s, [](auto&, auto& v) { return ema(v, 26); }); }
void BM_Rsi14(benchmark::State& s) { run_each(s, [](auto&, auto& v) { return rsi(v, 14); }); }
void BM_Atr14(benchmark::State& s) { run_each(s, [](auto& c, auto&) { return atr(c, 14); }); }
void BM_Adx14(benchmark::State& s) { run_each(s, [](auto& c, auto&) { return adx(c, 14); }); }
void BM_Donchian20(benchmark::State& s) {
  run_each(s, [](auto& c, auto&) { return donchian(c, 20); });
}
void BM_Bollinger20(benchmark::State& s) {
  run_each(s, [](auto&, auto& v) { return bollinger(v, 20, 2.0); });
}
void BM_SessionVwap(benchmark::State& s) {
  run_each(s, [](auto& c, auto&) { return session_vwap(c); });
}
void BM_Macd(benchmark::State& s) { run_each(s, [](auto&, auto& v) { return macd(v); }); }
BENCHMARK(BM_Sma200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ema26)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rsi14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Atr14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adx14)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Donchian20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bollinger20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionVwap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Macd)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
