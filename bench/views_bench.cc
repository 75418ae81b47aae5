// The read views under load: GET /status and GET /positions answered from a state file of
// 10 pairs, 20 open positions, 100 pending orders and 50,000 event lines, on request
// threads, while another connection keeps saving passes into the file (as the loop thread
// does). "kept" answers reuse the snapshot parsed at the last save; "after_save" answers
// follow a fresh save each time and so read and parse the file again.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "engine/core/candle_store.h"
#include "engine/core/market.h"
#include "engine/core/records.h"
#include "engine/core/settings/record.h"
#include "common/testing/temp_dir.h"
#include "common/text/json.h"
#include "engine/service/store/state_store.h"
#include "engine/service/testing/state_file.h"
#include "engine/service/api/views.h"

namespace qm {
namespace {

constexpr int64_t NOW = 1'700'006'400;
constexpr int64_t TF = 14400;

struct World {
  testing::TempDir dir;
  FakeClock clock{static_cast<double>(NOW)};
  Json snapshot;
  std::unique_ptr<StateStore> store;
  std::unique_ptr<ReadViews> views;
  Json health;  // stands in for the loop health members of /status

  World() {
    Json pairs = Json::array();
    for (auto p : PAIRS) pairs.push_back(std::string(p));
    const Json cfg = settings::merged({{"pairs", pairs}, {"timeframe", "4h"}});
    CandleStore candles(dir.path());
    Json last_t = Json::object();
    for (auto p : PAIRS) {
      Candles cs;
      for (int i = 0; i < 2000; ++i) {
        const double px = 100 + i * 0.01;
        cs.push_back({NOW - (2000 - i) * TF, px, px + 1, px - 1, px, 10});
      }
      candles.upsert(std::string(p), 240, cs);
      last_t[std::string(p)] = cs.back().t;
    }
    Json positions = Json::array();
    for (int i = 0; i < 20; ++i) {
      Position pos;
      pos.id = i + 1;
      pos.pair = std::string(PAIRS[i % 10]);
      pos.qty = 0.5 + i;
      pos.entry = 95 + i;
      pos.opened_t = NOW - 100 * TF;
      pos.stop = 90.0;
      pos.high_water = 120;
      positions.push_back(to_json(pos));
    }
    Json pending = Json::array();
    for (int i = 0; i < 100; ++i) {
      PendingOrder o;
      o.pair = std::string(PAIRS[i % 10]);
      o.qty = 1.5;
      o.price = 90.0 + i;
      o.purpose = Purpose::kGridBuy;
      o.placed_bar = 1990;
      o.meta.level = i % 10;
      o.meta.txid = "OABCDE-" + std::to_string(i);
      Json j = to_json(o);
      j["placed_t"] = NOW - 10 * TF;
      pending.push_back(j);
    }
    snapshot = testing::snapshot_json("paper", cfg, last_t, 5000.0, positions, pending);
    store = std::make_unique<StateStore>(dir.path() / "state_paper.db", &clock);
    std::vector<std::string> events;
    for (int i = 0; i < 50'000; ++i)
      events.push_back("2023-11-15 00:00 OPEN long BTC/USD 0.5 @ 100.0 (entry " + std::to_string(i) + ")");
    std::vector<Trade> trades;
    for (int i = 0; i < 500; ++i) {
      Trade t;
      t.pair = "BTC/USD";
      t.qty = 1;
      t.entry = 100;
      t.exit = 101 + i % 3 - 1.5;
      t.pnl = t.exit - t.entry;
      t.reason = "tp";
      trades.push_back(t);
    }
    EquityPoints eq;
    for (int i = 0; i < 5000; ++i) eq.emplace_back(NOW - (5000 - i) * TF, 5000.0 + i);
    store->save(snapshot, trades, eq, events);
    views = std::make_unique<ReadViews>(Mode::paper, dir.path(), dir.path(), clock);
    health = {{"running", true},       {"waiting", false},     {"startup_error", nullptr},
              {"startup_problem", nullptr}, {"last_error", nullptr}, {"last_tick_at", 1.7e9},
              {"next_fetch_at", 1.7e9},  {"ticks", 12},        {"bars_stepped", 120},
              {"fetching", true},        {"uptime_seconds", 3600.0}};
  }

  // One pass's save: the snapshot and a few event lines.
  void save_pass(int n) {
    snapshot["saved_at"] = 1.7e9 + n;
    store->save(snapshot, {}, {{NOW + n, 5000.0}}, {"2023-11-15 00:00 pass " + std::to_string(n)});
  }

  std::string status() {
    Json out = views->status();
    for (const auto& [k, v] : health.items()) out[k] = v;
    return text::dump(out);
  }
  std::string positions() { return text::dump(views->positions()); }
};

World& world() {
  static World w;
  return w;
}

// A writer saving a pass every 50 ms on its own connection, as the loop thread would.
class Passes {
 public:
  Passes() : t_([this] {
      int n = 0;
      while (!stop_) {
        world().save_pass(++n);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }) {}
  ~Passes() {
    stop_ = true;
    t_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Answers of one route on request threads while the writer saves passes.
template <std::string (World::*Answer)()>
void kept(benchmark::State& state) {
  World& w = world();
  std::optional<Passes> passes;  // one writer, whatever the number of reading threads
  if (state.thread_index() == 0) passes.emplace();
  size_t bytes = 0;
  for (auto _ : state) bytes += (w.*Answer)().size();
  state.counters["answers/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
  state.counters["bytes"] = benchmark::Counter(
      static_cast<double>(bytes) / static_cast<double>(state.iterations()),
      benchmark::Counter::kAvgThreads);
}

// The first answer after a save, which reads and parses the file again.
template <std::string (World::*Answer)()>
void after_save(benchmark::State& state) {
  World& w = world();
  static int n = 1'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    w.save_pass(++n);
    state.ResumeTiming();
    benchmark::DoNotOptimize((w.*Answer)());
  }
}

void BM_Status_kept(benchmark::State& s) { kept<&World::status>(s); }
void BM_Positions_kept(benchmark::State& s) { kept<&World::positions>(s); }
void BM_Status_after_save(benchmark::State& s) { after_save<&World::status>(s); }
void BM_Positions_after_save(benchmark::State& s) { after_save<&World::positions>(s); }

// The two halves of a kept /positions answer: the view's copy and its JSON text.
void BM_Positions_view_only(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) benchmark::DoNotOptimize(w.views->positions());
}

void BM_Positions_text_only(benchmark::State& state) {
  const Json j = world().views->positions();
  for (auto _ : state) benchmark::DoNotOptimize(text::dump(j));
}

BENCHMARK(BM_Positions_view_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Positions_text_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Status_kept)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_Positions_kept)->Unit(benchmark::kMicrosecond)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK(BM_Status_after_save)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Positions_after_save)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
