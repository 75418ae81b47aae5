// The live crash drill's bot: settings, candles and the pass loop.
#include "engine/tools/crash_runner/live_crash.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "engine/core/candle_store.h"
#include "common/clock.h"
#include "common/random.h"
#include "engine/core/settings/record.h"
#include "common/sqlite.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/live/live_broker.h"
#include "engine/service/bot/runner.h"
#include "engine/service/store/state_store.h"

namespace qm::crash {

// Keys named in the live list replace the paper drill's values; the stops, the trail and the
// switched-off breakers stay as they were.
Json live_settings() {
  // The paper drill's trading, on spot with market entries and a budget.
  Json cfg = settings();
  const Json live = {{"market_mode", "spot"}, {"leverage", 1.0}, {"live_budget_usd", LIVE_BUDGET},
                     {"order_type", "market"}};
  for (auto it = live.begin(); it != live.end(); ++it) cfg[it.key()] = it.value();
  return settings::merged(cfg);
}

void fill_live_store(const std::filesystem::path& dir) {
  CandleStore store(dir);
  for (size_t k = 0; k < std::size(PAIRS); ++k) {
    Candles cs;
    double prev = LIVE_PRICES[k];
    for (int i = 0; i < WARM_BARS + LIVE_RUN_BARS; ++i) {
      // The close follows a sine wave of 1% around the pair's price, and k shifts the second pair
      // by one radian so that the two do not move together. For the first pair, candle 0 closes at
      // 100 and candle 1 at about 100.30. No random numbers are used, so each fill writes the same
      // candles.
      const double c = LIVE_PRICES[k] * (1 + 0.01 * std::sin(0.3 * i + static_cast<double>(k)));
      cs.push_back({FIRST_T + i * TF, prev, std::max(prev, c) * 1.002, std::min(prev, c) * 0.998, c, 10.0});
      prev = c;
    }
    store.upsert(PAIRS[k], static_cast<int>(TF / 60), cs);
  }
}

namespace {

void report(int fd, sqlite::Database& db) {
  if (fd < 0) return;
  auto st = db.prepare("SELECT (SELECT COUNT(*) FROM trades), (SELECT COUNT(*) FROM equity), "
                       "(SELECT COUNT(*) FROM events)");
  st.step();
  const std::string line = "saved " + std::to_string(st.column_int64(0)) + " " +
                           std::to_string(st.column_int64(1)) + " " + std::to_string(st.column_int64(2)) + "\n";
  if (::write(fd, line.data(), line.size()) < 0) return;  // the reader is gone: go on without reports
}

}  // namespace

void run_live(const std::filesystem::path& dir, const Exchange& exchange, uint64_t seed, int step_max,
              int report_fd, bool settle) {
  // Nonces and order times follow the machine's clock, as the exchange's do; the candles
  // follow the drill's own clock.
  KrakenOptions ko;
  ko.key = exchange.key;
  ko.secret = exchange.secret;
  ko.base_url = exchange.url;
  ko.min_gap_s = 0;
  ko.timeout = 10;
  // The runner's options keep the addresses of the client and the clock, so both are declared
  // before the runner and outlive it.
  KrakenSpot client(ko);
  FakeClock clock(build_time());
  RunnerOptions o;
  o.mode = Mode::live;
  o.cfg = live_settings();
  o.data_dir = dir;
  o.fetch = false;
  o.client = &client;
  o.clock = &clock;
  o.live_broker = kraken_spot_broker_maker(&SystemClock::instance());
  o.signals = signals();
  Runner runner(std::move(o));
  sqlite::Database counter(runner.state().path().string(), sqlite::kReadOnly, StateStore::BUSY_TIMEOUT_MS);
  // Looks at the pair that is furthest ahead and reads the runner afresh on each call, because a
  // tick can move it.
  auto newest = [&] {
    int64_t t = 0;
    for (const char* pair : PAIRS) t = std::max(t, runner.last_t().at(pair));
    return t;
  };
  if (settle) {
    // Only the newest stepped candle has closed by this time; the next one closes a whole TF
    // later, so the three ticks find no new candle.
    clock.set(static_cast<double>(newest() + TF) + 0.5);
    for (int n = 0; n < 3; ++n) {
      runner.tick();
      report(report_fd, counter);
    }
    return;
  }
  Rng rng(seed);
  while (newest() < live_last_candle_t()) {
    const int64_t n = 1 + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(std::max(1, step_max)));
    // The target candle is capped at the last one before the closing time is added. With two
    // candles left and n = 5, the clock stops half a second after the last close.
    clock.set(static_cast<double>(std::min(newest() + n * TF, live_last_candle_t()) + TF) + 0.5);
    runner.tick();
    report(report_fd, counter);
  }
}

}  // namespace qm::crash
