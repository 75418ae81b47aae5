// Whole backtests as users run them: the default trend, grid and DCA settings on synthetic
// candles of all 10 pairs x 20,000 candles (200,000 candle steps), end to end: indicators
// and signals, the bar steps, the statistics with regime split and hold-out, and the report.
// Reports candle steps per second, and the peak memory (resident set) of a fresh process
// that makes the candles and runs the same backtest once.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "engine/core/backtest.h"
#include "common/clock.h"
#include "engine/core/report.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"

extern char** environ;

namespace qm {
namespace {

constexpr int64_t CANDLES = 20000;
constexpr const char* PEAK_FLAG = "--peak-memory=";

Json all_pairs() {
  Json pairs = Json::array();
  for (std::string_view p : PAIRS) pairs.push_back(std::string(p));
  return pairs;
}

// The settings of a case: the defaults of its entry engine on all pairs. "trend_active"
// also turns off the losing-streak and drawdown breakers, which otherwise stop the default
// trend setting from trading after its first losing streak.
Json case_cfg(const std::string& name) {
  Json o = {{"pairs", all_pairs()}};
  if (name == "grid" || name == "dca") o["entry_engine"] = name;
  if (name == "trend_active") {
    o["consecutive_loss_pause"] = 0;
    o["max_drawdown_pct"] = 0.0;
  }
  return settings::merged(o);
}

CandleMap make_candles(const Json& cfg) {
  FakeClock clock(1'750'000'000.0);
  CandleMap m;
  int64_t seed = 7;
  for (const Json& pair : cfg["pairs"]) {
    SyntheticOptions o;
    o.n = CANDLES;
    o.seed = seed++;
    o.tf_min = *timeframe_minutes(cfg["timeframe"].get<std::string>());
    m[pair.get<std::string>()] = synthetic(clock, o);
  }
  return m;
}

// One backtest with its report; answers the report's length so nothing is optimised away.
std::size_t backtest_once(const Json& cfg, const CandleMap& candles, std::size_t* trades) {
  backtest::Result r = backtest::run(cfg, candles);
  if (trades) *trades = r.trades.size();
  return backtest::report("bench", cfg, r, "SYNTHETIC 20000 bars").size();
}

// Peak resident set, in MB, of a fresh copy of this program that runs the case once.
double peak_memory_mb(const std::string& name) {
  std::string flag = PEAK_FLAG + name;
  char prog[] = "/proc/self/exe";
  char* argv[] = {prog, flag.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void BM_Backtest(benchmark::State& state, const std::string& name) {
  const Json cfg = case_cfg(name);
  const CandleMap candles = make_candles(cfg);
  std::size_t steps = 0;
  for (const auto& [pair, cs] : candles) steps += cs.size();
  std::size_t trades = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(backtest_once(cfg, candles, &trades));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["candle_steps/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * steps), benchmark::Counter::kIsRate);
  state.counters["trades"] = static_cast<double>(trades);
  state.counters["peak_MB"] = peak_memory_mb(name);
}

BENCHMARK_CAPTURE(BM_Backtest, trend, std::string("trend"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Backtest, trend_active, std::string("trend_active"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Backtest, grid, std::string("grid"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Backtest, dca, std::string("dca"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  // The child of peak_memory_mb: make the candles, run once, exit.
  if (argc == 2 && std::strncmp(argv[1], qm::PEAK_FLAG, std::strlen(qm::PEAK_FLAG)) == 0) {
    try {
      const qm::Json cfg = qm::case_cfg(argv[1] + std::strlen(qm::PEAK_FLAG));
      const qm::CandleMap candles = qm::make_candles(cfg);
      benchmark::DoNotOptimize(qm::backtest_once(cfg, candles, nullptr));
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
