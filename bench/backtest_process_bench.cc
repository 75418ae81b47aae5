// The whole backtest process as a user starts it: quillmoor-backtest on 10 pairs x 20,000
// synthetic 4-hour candles (default settings, and both breakers off so that it trades all
// the way), timed from spawn to exit, side by side with the yardstick quillmoor-hand-loop
// (bench/yardstick/hand_loop.cc: the same candles, an EMA-cross entry with an ATR stop, no
// records). Prints candle steps per second of each and the ratio of their times; and the
// peak resident memory of the tool at 10 pairs x 80,000 candles, in bytes per candle step;
// and the fixed cost of a process on one pair x 300 candles against the yardstick's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/program_dir.h"
#include "engine/core/market.h"

extern char** environ;

namespace {

constexpr int PAIR_COUNT = 10;
constexpr long SEED = 7;

// What one finished child process cost.
struct Run {
  double wall = 0;     // seconds, spawn to exit
  double cpu = 0;      // user + sys seconds
  double peak_kb = 0;  // ru_maxrss
};

// Runs a program of this bin folder with its output sent to /dev/null; throws when it cannot
// start or does not exit with 0.
Run spawn_timed(const std::vector<std::string>& args) {
  const std::string prog = (qm::program_dir() / args[0]).string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (std::size_t k = 1; k < args.size(); ++k) argv.push_back(const_cast<char*>(args[k].c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + prog + ": " + std::strerror(rc));
  int status = 0;
  struct rusage usage;
  std::memset(&usage, 0, sizeof usage);
  if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
  const auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed (status " + std::to_string(status) + ")");
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {std::chrono::duration<double>(t1 - t0).count(), secs(usage.ru_utime) + secs(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss)};
}

std::string all_pairs() {
  std::string out;
  for (int k = 0; k < PAIR_COUNT; ++k) out += (k ? "," : "") + std::string(qm::PAIRS[static_cast<std::size_t>(k)]);
  return out;
}

std::vector<std::string> tool_args(long bars, bool breakers_off) {
  std::vector<std::string> a = {"quillmoor-backtest", "--synthetic", "--tf", "4h", "--bars",
                                std::to_string(bars), "--seed", std::to_string(SEED), "--pairs",
                                all_pairs()};
  if (breakers_off)
    for (const char* s : {"consecutive_loss_pause=0", "max_drawdown_pct=0"}) {
      a.push_back("--set");
      a.push_back(s);
    }
  return a;
}

std::vector<std::string> hand_args(long bars) {
  return {"quillmoor-hand-loop", std::to_string(PAIR_COUNT), std::to_string(bars), std::to_string(SEED)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians of the tool's and the yardstick's runs.
struct SideBySide {
  double tool_wall = 0, tool_cpu = 0, hand_wall = 0, hand_cpu = 0;
};

// Each iteration runs the tool and then the yardstick, so that both see the same load;
// the figures are the medians over the iterations. nullopt (the benchmark skipped with the
// error) when a run fails.
std::optional<SideBySide> side_by_side(benchmark::State& state, const std::vector<std::string>& tool,
                                       const std::vector<std::string>& hand) {
  std::vector<double> tool_wall, tool_cpu, hand_wall, hand_cpu;
  for (auto _ : state) {
    try {
      const Run t = spawn_timed(tool);
      const Run h = spawn_timed(hand);
      tool_wall.push_back(t.wall);
      tool_cpu.push_back(t.cpu);
      hand_wall.push_back(h.wall);
      hand_cpu.push_back(h.cpu);
      state.SetIterationTime(t.wall);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return std::nullopt;
    }
  }
  return SideBySide{median(tool_wall), median(tool_cpu), median(hand_wall), median(hand_cpu)};
}

void BM_WholeProcess(benchmark::State& state, bool breakers_off) {
  constexpr long BARS = 20000;
  const double steps = static_cast<double>(PAIR_COUNT) * BARS;
  const auto m = side_by_side(state, tool_args(BARS, breakers_off), hand_args(BARS));
  if (!m) return;
  state.counters["steps/s"] = steps / m->tool_wall;
  state.counters["hand_steps/s"] = steps / m->hand_wall;
  state.counters["x_hand_wall"] = m->tool_wall / m->hand_wall;  // goal: at most 1.5
  state.counters["x_hand_cpu"] = m->tool_cpu / m->hand_cpu;
}

// The fixed cost of a process, start to exit, on a run too short to matter (one pair x 300
// candles): loading, the settings and presets, and the exit; side by side with the
// yardstick on the same candles.
void BM_FixedStart(benchmark::State& state) {
  constexpr long BARS = 300;
  const std::vector<std::string> tool = {"quillmoor-backtest", "--synthetic", "--tf", "4h",
                                         "--bars", std::to_string(BARS), "--seed",
                                         std::to_string(SEED), "--pairs", "BTC/USD"};
  const std::vector<std::string> hand = {"quillmoor-hand-loop", "1", std::to_string(BARS),
                                         std::to_string(SEED)};
  const auto m = side_by_side(state, tool, hand);
  if (!m) return;
  state.counters["tool_ms"] = m->tool_wall * 1e3;
  state.counters["hand_ms"] = m->hand_wall * 1e3;
  state.counters["x_hand_wall"] = m->tool_wall / m->hand_wall;
  state.counters["x_hand_cpu"] = m->tool_cpu / m->hand_cpu;
}

// Peak resident memory of one tool run at 10 pairs x 80,000 candles (goal: at most 80 bytes
// per candle step), with the yardstick's for comparison.
void BM_PeakMemory(benchmark::State& state) {
  constexpr long BARS = 80000;
  const double steps = static_cast<double>(PAIR_COUNT) * BARS;
  Run t, h;
  for (auto _ : state) {
    try {
      t = spawn_timed(tool_args(BARS, false));
      h = spawn_timed(hand_args(BARS));
      state.SetIterationTime(t.wall);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["bytes/step"] = t.peak_kb * 1024 / steps;
  state.counters["hand_bytes/step"] = h.peak_kb * 1024 / steps;
  state.counters["peak_MB"] = t.peak_kb / 1024;
}

BENCHMARK_CAPTURE(BM_WholeProcess, default_settings, false)
    ->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeProcess, breakers_off, true)
    ->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FixedStart)->UseManualTime()->Iterations(31)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeakMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
