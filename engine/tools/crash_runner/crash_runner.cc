/*
 * Steps a paper bot through stored synthetic candles on a clock that moves only when told, and
 * checks afterwards that the money in a state file adds up. The candles must be in the folder
 * before run, which builds a Runner that fetches nothing and then repeats: find the newest stepped
 * candle, set the clock ahead, tick, report. The reported counts come through a second, read-only
 * connection to the runner's state file, so they show rows already committed, not what the bot
 * holds in memory.
 */
#include "engine/tools/crash_runner/crash_runner.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "engine/core/candle_store.h"
#include "common/clock.h"
#include "engine/core/errors.h"
#include "common/random.h"
#include "engine/core/settings/record.h"
#include "common/sqlite.h"
#include "engine/core/synthetic.h"
#include "engine/service/bot/runner.h"
#include "engine/service/store/state_store.h"
#include "engine/service/testing/timed_signals.h"

namespace qm::crash {
namespace {

// "saved <trades> <equity points> <events>\n": the rows the file holds now.
std::string report_line(sqlite::Database& db) {
  auto st = db.prepare(
      "SELECT (SELECT COUNT(*) FROM trades), (SELECT COUNT(*) FROM equity), "
      "(SELECT COUNT(*) FROM events)");
  if (!st.step()) return "saved 0 0 0\n";
  return "saved " + std::to_string(st.column_int64(0)) + " " + std::to_string(st.column_int64(1)) +
         " " + std::to_string(st.column_int64(2)) + "\n";
}

void write_all(int fd, const std::string& text) {
  // A write may take only part of the text, so done counts the bytes accepted and the next round
  // sends the rest.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; the drill goes on without reports
    done += static_cast<size_t>(n);
  }
}

}  // namespace

Json settings() {
  return settings::merged({{"timeframe", "1h"},
                           {"pairs", {PAIRS[0], PAIRS[1]}},
                           {"market_mode", "futures"},
                           {"leverage", 2.0},
                           {"funding_rate_pct_8h", 0.0001},
                           {"order_type", "limit"},
                           {"limit_timeout_bars", 1},
                           {"sl_mode", "fixed"},
                           {"sl_pct", 0.02},
                           {"tp_pct", 0.03},
                           {"trail_enabled", true},
                           {"trail_arm_pct", 0.01},
                           {"trail_pct", 0.01},
                           {"max_drawdown_pct", 0.0},
                           {"daily_loss_limit_pct", 0.0},
                           {"consecutive_loss_pause", 0},
                           {"max_trades_per_day", 0},
                           {"cooldown_after_loss_min", 0}});
}

SignalFactory signals() { return testing::timed_signals(TF, 5, 2); }

void fill_store(const std::filesystem::path& dir) {
  CandleStore store(dir);
  FakeClock clock(static_cast<double>(last_candle_t() + TF));
  int64_t seed = 11;
  for (const char* pair : PAIRS) {
    SyntheticOptions o;
    o.tf_min = static_cast<int>(TF / 60);
    o.n = WARM_BARS + RUN_BARS;
    o.seed = seed++;
    // The seed has already moved on here: the first pair gets seed 11 and price 1200, the second
    // seed 12 and price 1300.
    o.start_price = 100.0 * static_cast<double>(seed);
    Candles cs = synthetic(clock, o);
    if (cs.size() != static_cast<size_t>(o.n) || cs.front().t != FIRST_T)
      throw ValueError("synthetic candles do not cover the drill");
    store.upsert(pair, o.tf_min, cs);
  }
}

void run(const std::filesystem::path& dir, uint64_t seed, int step_max, int report_fd) {
  // A resumed bot is built at this early time too; the loop sets the clock from the candles
  // already stepped before its first tick.
  FakeClock clock(build_time());
  RunnerOptions o;
  o.mode = Mode::paper;
  o.cfg = settings();
  o.data_dir = dir;
  o.fetch = false;
  o.clock = &clock;
  o.signals = signals();
  Runner runner(std::move(o));
  sqlite::Database counter(runner.state().path().string(), sqlite::kReadOnly,
                           StateStore::BUSY_TIMEOUT_MS);
  Rng rng(seed);
  for (;;) {
    int64_t newest = 0;
    for (const char* pair : PAIRS) newest = std::max(newest, runner.last_t().at(pair));
    if (newest >= last_candle_t()) return;
    const int64_t n = 1 + static_cast<int64_t>(rng.next() % static_cast<uint64_t>(std::max(1, step_max)));
    // A candle opened at newest + n * TF closes one TF later, hence n + 1, and the half second
    // puts the clock just past that close. With n = 1 the clock stands 7200.5 seconds after
    // newest.
    clock.set(static_cast<double>(newest + (n + 1) * TF) + 0.5);
    runner.tick();
    if (report_fd >= 0) write_all(report_fd, report_line(counter));
  }
}

double ledger_gap(const std::filesystem::path& state_file) {
  StateStore store(state_file);
  std::optional<Json> snap = store.load();
  if (!snap) throw ValueError(state_file.string() + " holds no snapshot");
  const Json& cfg = (*snap)["cfg"];
  // Outside futures the configured leverage is ignored and a position ties up its full cost.
  // Quantity 2 entered at 100 counts as 200 on spot, but as 100 with leverage 2.
  const double lev = cfg["market_mode"] == "futures" ? cfg["leverage"].get<double>() : 1.0;
  const double start = cfg["sim_start_balance"].get<double>();
  const Json& broker = (*snap)["broker"];
  double books = broker["cash"].get<double>() + broker["funding_paid"].get<double>();
  for (const Json& p : (*snap)["engine"]["positions"])
    books += p["qty"].get<double>() * p["entry"].get<double>() / lev + p["fees"].get<double>();
  // A closed trade's profit is already in the cash, so taking it out leads back to the start
  // money; a loss is added back the same way.
  for (const Trade& t : store.trades()) books -= t.pnl;
  return start - books;
}

}  // namespace qm::crash
