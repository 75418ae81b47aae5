/*
 * Runs the runner against a real candle store and state store in a temporary folder, with a clock
 * that moves when a test sets it and a fake broker in place of the exchange. A test stores
 * candles, sets the clock just past a close, builds a runner from options() and calls tick, then
 * checks the stepped candles, the stored event lines and the snapshot. Runners built in the same
 * folder and mode resume one another, which is how the restart tests work. The engine's state is
 * reached through state_of to plant orders and positions directly.
 */
#include "engine/service/bot/runner.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "engine/core/errors.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"
#include "engine/core/testing/fake_ohlc_source.h"
#include "common/testing/temp_dir.h"
#include "engine/service/testing/fake_live_broker.h"
#include "engine/service/testing/timed_signals.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::engine_cfg;
using testing::flat;
using testing::msg_of;
using testing::StepLog;
using testing::TempDir;
using testing::timed_signals;

// One hour in seconds, the spacing of the candles unless a test sets another timeframe.
constexpr int64_t H = 3600;
constexpr int64_t T0 = 1'699'999'200;  // a whole hour (2023-11-14 22:00)

// Candle k opens k hours after from and is priced px + k * step: hourly(T0, 3, 100, 1) gives 100,
// 101 and 102.
Candles hourly(int64_t from, int n, double px, double step = 0) {
  Candles cs;
  for (int k = 0; k < n; ++k) cs.push_back(flat(from + k * H, px + k * step));
  return cs;
}

class RunnerTest : public ::testing::Test {
 protected:
  // Holds the candles and the saved state of one test; a second runner on it finds what the first
  // one saved.
  TempDir dir;
  FakeClock clock{static_cast<double>(T0)};
  // Filled by the signals made in options() with the time and close of the candles asked about, so
  // it shows the order of stepping.
  StepLog seen;
  // Copied by options(), so a test changes it before that call to have an effect.
  Json cfg = engine_cfg({{"timeframe", "1h"},
                         {"pairs", {"BTC/USD", "ETH/USD"}},
                         {"order_type", "market"},
                         {"sl_mode", "fixed"},
                         {"live_budget_usd", 500.0}});
  KrakenSpot client{KrakenOptions{}};  // never called: the fake broker stands in
  // Set when a live broker is made, and valid while the runner that owns that broker lives. Paper
  // runners leave it alone.
  testing::FakeLiveBroker* live = nullptr;
  // Runs inside the broker maker, before the engine exists and before any cancel_strays call, so a
  // test can prepare the fake for the build itself.
  std::function<void(testing::FakeLiveBroker&)> arm_live;

  // Writes 1h candles through a store of its own, so a runner that is already open sees them at
  // its next read.
  void store(const std::string& pair, const Candles& cs) {
    CandleStore(dir.path()).upsert(pair, 60, cs);
  }

  RunnerOptions options(std::string mode = "paper") {
    RunnerOptions o;
    o.mode = parse_mode(mode);
    o.cfg = cfg;
    o.data_dir = dir.path();
    // No downloads unless a test turns them on; the candles come from store().
    o.fetch = false;
    o.clock = &clock;
    o.signals = timed_signals(H, 1000, 1, &seen);  // no trading unless a test asks
    o.client = &client;
    o.live_broker = [this](const Json& c, double cash, KrakenSpot&) {
      auto b = std::make_unique<testing::FakeLiveBroker>(c, cash);
      live = b.get();
      if (arm_live) arm_live(*b);
      return b;
    };
    return o;
  }

  // Message parts of the stored event lines.
  std::vector<std::string> stored_events(Runner& r) {
    std::vector<std::string> out;
    for (const auto& line : r.state().events(1000)) out.push_back(msg_of(line));
    return out;
  }

  // Five seconds after the candle opened at t has closed, when the next one is already forming.
  void at_close_of(int64_t t) { clock.set(static_cast<double>(t + H) + 5); }
};

TEST_F(RunnerTest, AFreshBotStepsOnlyTheNewestClosedCandle) {
  store("BTC/USD", hourly(T0, 10, 100));  // candle 9 closes at T0 + 10h
  store("ETH/USD", hourly(T0, 11, 50));   // candle 10 is still forming
  at_close_of(T0 + 9 * H);
  Runner r(options());
  // Candles 0 to 8. Candle 9 is closed too, but it is left for the first tick to step.
  EXPECT_EQ(r.windows().at("BTC/USD").size(), 9u);
  EXPECT_EQ(r.windows().at("ETH/USD").back().t, T0 + 8 * H);
  // One second before candle 9 opens, so that the search for later candles finds it.
  EXPECT_EQ(r.last_t().at("BTC/USD"), T0 + 9 * H - 1);
  EXPECT_EQ(stored_events(r),
            (std::vector<std::string>{"PAPER started: trend @ 1h on BTC/USD, ETH/USD with $1000.00"}));

  EXPECT_EQ(r.tick(), 2);
  EXPECT_EQ(seen, (StepLog{{T0 + 9 * H, 100}, {T0 + 9 * H, 50}}));
  // Nothing new has closed, and the marks stop the two candles from being stepped again.
  EXPECT_EQ(r.tick(), 0);
  // Two pairs stepped at the same time leave one equity point.
  EXPECT_EQ(r.state().equity(), (EquityPoints{{T0 + 9 * H, 1000.0}}));
}

TEST_F(RunnerTest, APairWithoutCandlesWaitsForItsFirstClosedOne) {
  cfg["pairs"] = {"SOL/USD"};
  clock.set(static_cast<double>(T0) + 0.5);
  Runner r(options());
  // The half second is dropped, giving T0, and one candle length is taken off. The candle opening
  // at T0 - 1h is at the mark, not past it, and so is never stepped.
  EXPECT_EQ(r.last_t().at("SOL/USD"), T0 - H);
  store("SOL/USD", hourly(T0 - H, 2, 20));  // T0 - 1h closed before the start; T0 forming
  EXPECT_EQ(r.tick(), 0);
  at_close_of(T0);
  EXPECT_EQ(r.tick(), 1);
  EXPECT_EQ(seen, (StepLog{{T0, 20}}));
}

TEST_F(RunnerTest, CandlesOfAPassAreSteppedInTimeOrderThenInTheOrderOfPairs) {
  // ETH stands first here although BTC comes first by name, so an order by name would show.
  cfg["pairs"] = {"ETH/USD", "BTC/USD"};
  store("BTC/USD", hourly(T0, 2, 100));
  store("ETH/USD", hourly(T0, 2, 50));
  at_close_of(T0 + H);
  Runner r(options());
  r.tick();
  // Forgets the first pass, so the list below holds just the candles missed while off.
  seen.clear();
  // Off for three candles; BTC has one more than ETH.
  store("BTC/USD", hourly(T0 + 2 * H, 3, 101));
  store("ETH/USD", hourly(T0 + 2 * H, 2, 51));
  at_close_of(T0 + 4 * H);
  EXPECT_EQ(r.tick(), 5);
  EXPECT_EQ(seen, (StepLog{{T0 + 2 * H, 51},
                           {T0 + 2 * H, 101},
                           {T0 + 3 * H, 51},
                           {T0 + 3 * H, 101},
                           {T0 + 4 * H, 101}}));
  // The next download is due when the candle after the newest closes, plus 10 seconds.
  EXPECT_EQ(r.next_fetch.load(), static_cast<double>(T0 + 6 * H + 10));
}

TEST_F(RunnerTest, NextDownloadOnFourHourCandles) {
  cfg["timeframe"] = "4h";
  // Rounds down to a multiple of four hours: 22:00 becomes 20:00.
  const int64_t T = T0 - T0 % (4 * H);
  Candles cs = {flat(T, 100)};
  CandleStore(dir.path()).upsert("BTC/USD", 240, cs);
  // Set to the very second of the close, which already counts as closed.
  clock.set(static_cast<double>(T + 4 * H));
  Runner r(options());
  EXPECT_EQ(r.tick(), 1);
  EXPECT_EQ(r.next_fetch.load(), static_cast<double>(T + 8 * H + 10));
}

TEST_F(RunnerTest, ALongWindowIsCutBackAndBarPositionsFollow) {
  cfg["pairs"] = {"BTC/USD"};
  store("BTC/USD", hourly(T0, 3001, 100));
  at_close_of(T0 + 2000 * H);
  Runner r(options());
  // Candles 0 to 1999. Candle 2000 is closed but waits for the tick, so this is the full length
  // with nothing cut.
  ASSERT_EQ(r.windows().at("BTC/USD").size(), 2000u);
  // A resting order on bar 2500 (it never fills at 1.0) and a DCA cycle mark on bar 2600.
  state_of(r.eng()).pending.push_back(PendingOrder{"BTC/USD", OrderSide::kBuy, 1.0, 1.0, Purpose::kGridBuy,
                                         2500, {.level = 0}});
  state_of(r.eng()).dca_cycle_done["BTC/USD"] = 2600;
  at_close_of(T0 + 3000 * H);
  // Candles 2000 to 3000. The window grows to 3001, one over the limit, and is cut by 1001.
  EXPECT_EQ(r.tick(), 1001);
  const Candles& w = r.windows().at("BTC/USD");
  ASSERT_EQ(w.size(), 2000u);
  EXPECT_EQ(w.front().t, T0 + 1001 * H);
  EXPECT_EQ(w.back().t, T0 + 3000 * H);
  // 2500 - 1001 = 1499, and for the mark below 2600 - 1001 = 1599.
  EXPECT_EQ(state_of(r.eng()).pending.at(0).placed_bar, 1499);
  EXPECT_EQ(state_of(r.eng()).dca_cycle_done["BTC/USD"], 1599);
  // The order's candle is the same one before and after the cut.
  EXPECT_EQ(w[1499].t, T0 + 2500 * H);
}

TEST_F(RunnerTest, StartRefusalsCarryTheirTexts) {
  struct Case {
    const char* mode;
    Json change;
    bool client;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"live", {{"market_mode", "futures"}}, true,
       "live trading is spot only — Kraken futures for US customers has no API yet"},
      {"live", {{"live_budget_usd", 0.0}}, true,
       "live_budget_usd is 0 — set a budget (e.g. --set live_budget_usd=200) to trade live"},
      {"live", Json::object(), false, "live mode needs a Kraken client with API keys"},
  };
  for (const Case& c : cases) {
    // A folder per case, so no case can resume from another.
    TempDir d;
    RunnerOptions o = options(c.mode);
    o.data_dir = d.path();
    for (auto it = c.change.begin(); it != c.change.end(); ++it) (*o.cfg)[it.key()] = it.value();
    if (!c.client) o.client = nullptr;
    try {
      Runner r(std::move(o));
      ADD_FAILURE() << c.text;
    } catch (const StartRefusal& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // A refused start has saved no snapshot.
    EXPECT_FALSE(StateStore(state_path(d.path(), parse_mode(c.mode))).load()) << c.text;
  }

  RunnerOptions none = options("live");
  // With no settings given and none saved there is nothing to start from.
  none.cfg.reset();
  try {
    Runner r(std::move(none));
    ADD_FAILURE();
  } catch (const StartRefusal& e) {
    EXPECT_STREQ(e.what(), "no saved live settings yet — start with --preset NAME");
  }

  // A paper bot does not need a budget.
  cfg["live_budget_usd"] = 0.0;
  // Its first save leaves a 1h snapshot in the shared folder, which the 4h start below then meets.
  Runner paper(options("paper"));
  paper.close();

  RunnerOptions other = options("paper");
  (*other.cfg)["timeframe"] = "4h";
  try {
    Runner r(std::move(other));
    ADD_FAILURE();
  } catch (const StartRefusal& e) {
    EXPECT_STREQ(e.what(), "saved state uses a different candle size — reset the state to change it");
  }
  // The mode text must be in small letters.
  EXPECT_THROW(Runner(options("Live")), ValueError);
}

TEST_F(RunnerTest, ResumingTellsOfAddedAndChangedSettings) {
  {
    Runner r(options());
    // Imitates an older save: a real snapshot is taken, two settings are removed and it is written
    // back.
    Json snap = *r.state().load();
    snap["cfg"].erase("ema_fast");
    snap["cfg"].erase("tp_pct");
    r.state().put_snapshot(snap);
  }
  RunnerOptions o = options();
  // Without given settings the runner falls back on the saved ones and fills the gaps from the
  // schema.
  o.cfg.reset();
  Runner r(std::move(o));
  EXPECT_EQ(r.added_keys(), (std::vector<std::string>{"ema_fast", "tp_pct"}));
  auto it = r.cfg().begin();
  // Added keys stand before the saved ones.
  EXPECT_EQ(it.key(), "ema_fast");
  EXPECT_EQ((++it).key(), "tp_pct");
  EXPECT_EQ(r.cfg()["ema_fast"], engine_cfg()["ema_fast"]);
  auto events = stored_events(r);
  // The first runner's start line, two lines for the added keys and one for the changes.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1], "new setting ema_fast = " + text::py_text(engine_cfg()["ema_fast"]) +
                           " (added since this run was saved; default)");
  EXPECT_EQ(events[2], "new setting tp_pct = 0.0 (added since this run was saved; default)");
  // An added key also counts as changed, since its missing saved value is compared as null.
  EXPECT_EQ(events[3], "settings changed on restart: ema_fast, tp_pct");
  r.close();

  // Settings given replace the saved ones; the change is named.
  RunnerOptions given = options();
  (*given.cfg)["max_positions"] = 5;
  (*given.cfg)["max_per_pair"] = 2;
  Runner again(std::move(given));
  // Named in alphabetical order, not in the order in which they were set.
  EXPECT_EQ(stored_events(again).back(), "settings changed on restart: max_per_pair, max_positions");
}

TEST_F(RunnerTest, ASavedPairListedTwiceResumesOnceWithAnEventLine) {
  Json pairs;
  {
    Runner r(options());
    Json snap = *r.state().load();
    pairs = snap["cfg"]["pairs"];
    // The first pair now stands in the list twice, at the front and at the end.
    snap["cfg"]["pairs"].push_back(pairs[0]);
    r.state().put_snapshot(snap);
  }
  RunnerOptions o = options();
  o.cfg.reset();
  Runner r(std::move(o));
  // The copy at the end is the one dropped, so the original order is back.
  EXPECT_EQ(r.cfg()["pairs"], pairs);
  // Being the last line, it also shows that no settings changed line follows: the saved list was
  // shortened in the same way.
  EXPECT_EQ(stored_events(r).back(), "the saved settings listed " + pairs[0].get<std::string>() +
                                         " more than once; the second copy is dropped");
  r.close();
}

TEST_F(RunnerTest, EventLinesReachTheLogOnlyAfterTheirSave) {
  testing::FakeOhlcSource source;
  source.failing = {"BTC/USD"};
  RunnerOptions o = options();
  o.fetch = true;
  o.candle_source = &source;
  // Set up before the runner, to catch the lines of its build as well.
  LogCapture log;
  Runner r(std::move(o));
  auto live_lines = [&] {
    std::vector<std::string> out;
    for (const auto& rec : log.records())
      if (rec.logger == LIVE_LOGGER && rec.level == LogLevel::Info) out.push_back(msg_of(rec.message));
    return out;
  };
  EXPECT_EQ(live_lines().size(), 1u);  // the start line, after the first save
  {
    sqlite::Database db(r.state().path().string(), sqlite::kReadWrite, 1000);
    // Makes any new event row fail, and with it the whole save.
    db.exec("CREATE TRIGGER no_room BEFORE INSERT ON events "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  // The failed download adds an event, and storing that event meets the trigger.
  EXPECT_THROW(r.tick(), sqlite::Error);
  // Still the start line alone: the new line was not saved, so it was not logged either.
  EXPECT_EQ(live_lines().size(), 1u);
  EXPECT_EQ(state_of(r.eng()).events.size(), 1u);  // kept for the next save
  {
    sqlite::Database db(r.state().path().string(), sqlite::kReadWrite, 1000);
    db.exec("DROP TRIGGER no_room");
  }
  // The same event goes through now that the trigger is gone, without another pass.
  r.save();
  EXPECT_EQ(live_lines().back(), "candle fetch failed: EService:Unavailable");
  EXPECT_EQ(stored_events(r).back(), "candle fetch failed: EService:Unavailable");
  EXPECT_TRUE(state_of(r.eng()).events.empty());
}

TEST_F(RunnerTest, AFailingDownloadIsRememberedFromItsFirstFailureUntilAGoodOne) {
  testing::FakeOhlcSource source;
  source.failing = {"ETH/USD"};
  RunnerOptions o = options();
  o.fetch = true;
  o.candle_source = &source;
  Runner r(std::move(o));  // the build's own download fails
  ASSERT_TRUE(r.fetch_failure());
  EXPECT_EQ(r.fetch_failure()->since, static_cast<double>(T0));
  EXPECT_EQ(r.fetch_failure()->error, "EService:Unavailable");

  clock.set(static_cast<double>(T0 + 600));
  // Asks for a download at the next tick without waiting for a candle to close.
  r.next_fetch = 0.0;
  r.tick();  // still failing: an event, not a failed pass, and the first time stays
  ASSERT_TRUE(r.fetch_failure());
  // Ten minutes later the time is still that of the build's failure.
  EXPECT_EQ(r.fetch_failure()->since, static_cast<double>(T0));

  source.failing.clear();
  r.next_fetch = 0.0;
  r.tick();
  EXPECT_FALSE(r.fetch_failure());
}

// Signals that fail once on the candle at `bad_t` and record every entry question.
class FailOnce : public SignalSource {
 public:
  // The candles are held by reference, so they must outlive the object. The flag lives outside
  // because the runner makes new signals when a window grows, and a flag inside would start
  // afresh.
  FailOnce(const Candles& cs, int64_t bad_t, bool* failed, StepLog* seen)
      : cs_(cs), bad_t_(bad_t), failed_(failed), seen_(seen) {}
  std::optional<Side> entry(std::size_t i) const override {
    // The throw comes before the candle is recorded, so a failed question leaves no entry in the
    // list.
    if (cs_.at(i).t == bad_t_ && !*failed_) {
      *failed_ = true;
      throw std::runtime_error("signal failure");
    }
    seen_->emplace_back(cs_.at(i).t, cs_.at(i).c);
    return std::nullopt;
  }
  // The remaining answers are fixed: no exits, no filter or session in the way and no ATR.
  bool exit_signal(std::size_t, Side) const override { return false; }
  bool filters_ok(std::size_t, Side) const override { return true; }
  bool in_session(std::size_t) const override { return true; }
  std::optional<double> atr_at(std::size_t) const override { return std::nullopt; }

 private:
  const Candles& cs_;
  int64_t bad_t_;
  bool* failed_;
  StepLog* seen_;
};

TEST_F(RunnerTest, APassThatFailsHalfWayIsFinishedByTheNextWithoutRepeats) {
  store("BTC/USD", hourly(T0, 2, 100));
  store("ETH/USD", hourly(T0, 2, 50));
  at_close_of(T0 + H);
  bool failed = false;
  RunnerOptions o = options();
  o.signals = [&](const Json&, const Candles& cs) {
    return std::make_unique<FailOnce>(cs, T0 + 3 * H, &failed, &seen);
  };
  Runner r(std::move(o));
  r.tick();
  // Kept to compare with the state after the failed pass.
  const Json saved = *r.state().load();
  seen.clear();
  store("BTC/USD", hourly(T0 + 2 * H, 3, 101));
  store("ETH/USD", hourly(T0 + 2 * H, 3, 51));
  at_close_of(T0 + 4 * H);
  // Both candles at T0 + 2h and nothing more are done by then, as BTC comes first at T0 + 3h.
  EXPECT_THROW(r.tick(), std::runtime_error);  // on BTC's candle at T0 + 3h
  EXPECT_EQ(text::dump(*r.state().load()), text::dump(saved));  // nothing saved
  // Six candles were due and two are done. The failed one is asked again, followed by ETH at T0 +
  // 3h and both at T0 + 4h.
  EXPECT_EQ(r.tick(), 4);  // the rest of the candles, each once
  EXPECT_EQ(seen, (StepLog{{T0 + 2 * H, 101},
                           {T0 + 2 * H, 51},
                           {T0 + 3 * H, 101},
                           {T0 + 3 * H, 51},
                           {T0 + 4 * H, 101},
                           {T0 + 4 * H, 51}}));
  for (const char* pair : {"BTC/USD", "ETH/USD"}) {
    const Candles& w = r.windows().at(pair);
    // The failed pass had already appended the new candles; a second append would make the window
    // longer than five.
    ASSERT_EQ(w.size(), 5u) << pair;
    for (size_t k = 0; k < w.size(); ++k) EXPECT_EQ(w[k].t, T0 + static_cast<int64_t>(k) * H);
  }
}

TEST_F(RunnerTest, StatusLineValuesPositionsAtTheNewestClose) {
  store("BTC/USD", hourly(T0, 2, 100));
  at_close_of(T0 + H);
  Runner r(options());
  r.tick();
  EXPECT_EQ(r.status_line(), "equity $1000.00 cash $1000.00 open 0 orders 0");
  Position p;
  p.id = 1;
  p.pair = "BTC/USD";
  p.qty = 2;
  p.entry = 90;
  state_of(r.eng()).positions.push_back(p);
  // The cost of the planted position, 2 at 90, which leaves 820 in cash.
  r.broker().cash -= 180;
  state_of(r.eng()).paused_reason = "paused by you";
  // 820 in cash and 2 at the newest close of 100 make 1020.
  EXPECT_EQ(r.status_line(), "equity $1020.00 cash $820.00 open 1 orders 0 PAUSED: paused by you");
}

TEST_F(RunnerTest, AResumedBotCarriesOnWhereItStopped) {
  store("BTC/USD", hourly(T0, 40, 100, 1));
  store("ETH/USD", hourly(T0, 40, 50, 0.5));
  auto trading = [&] {
    // Unlike the other runners this one trades, so there are positions and trades to carry over.
    RunnerOptions o = options();
    o.signals = timed_signals(H, 5, 2);
    return o;
  };
  at_close_of(T0 + 5 * H);
  Json before;
  size_t lines = 0;
  {
    Runner r(trading());
    for (int k = 6; k <= 20; ++k) {
      at_close_of(T0 + k * H);
      r.tick();
    }
    // Both closed trades and an open position are needed, or the comparison below would say little
    // about resuming.
    EXPECT_FALSE(r.state().trades().empty());
    ASSERT_FALSE(state_of(r.eng()).positions.empty());
    before = r.snapshot();
    lines = r.state().events(1000).size();
    r.close();
  }
  clock.set(static_cast<double>(T0));  // a clock set back does not shorten the windows
  Runner r(trading());
  // The windows are read up to the saved marks, so the clock has no part in where they end.
  EXPECT_EQ(r.windows().at("BTC/USD").back().t, T0 + 20 * H);
  Json after = r.snapshot();
  // The time of saving comes from the clock, which was moved, so it is left out on both sides.
  before.erase("saved_at");
  after.erase("saved_at");
  EXPECT_EQ(text::dump(after), text::dump(before));
  EXPECT_EQ(r.state().events(1000).size(), lines);  // a plain resume writes no line
}

TEST_F(RunnerTest, WindowsOfManyPairsAreReadAtOnceAndTheFirstBadPairInOrderFails) {
  // Six pairs, so that several readers take part.
  const std::vector<std::string> six = {"BTC/USD", "ETH/USD", "SOL/USD", "XRP/USD", "ADA/USD", "DOT/USD"};
  cfg["pairs"] = six;
  // Prices differ from pair to pair, so a window that landed under the wrong pair would show.
  for (size_t k = 0; k < six.size(); ++k) store(six[k], hourly(T0, 30, 10.0 * static_cast<double>(k + 1), 0.5));
  at_close_of(T0 + 29 * H);
  {
    Runner r(options());
    ASSERT_EQ(r.windows().size(), six.size());
    size_t k = 0;
    for (const auto& [pair, window] : r.windows()) {
      // The windows follow the order of the settings, whichever reader finished first.
      EXPECT_EQ(pair, six[k++]);
      // A direct read up to the mark must give the same candles; the 0 sets no lower bound.
      EXPECT_EQ(window, CandleStore(dir.path()).load(pair, 60, 0, r.last_t().at(pair)));
    }
    r.close();
  }
  {
    sqlite::Database db((dir.path() / "candles.db").string(), sqlite::kReadWrite, 5000);
    // Spoils the first candle of the fourth and the sixth pair, so two reads can fail in the same
    // start.
    db.exec("UPDATE candles SET c = 'x' WHERE pair IN ('XRP/USD', 'DOT/USD') AND t = " + std::to_string(T0));
  }
  // Repeated because the threads may finish in a different order from one start to the next.
  for (int round = 0; round < 5; ++round) {
    try {
      // These starts resume the state saved above, so the marks are known and the bad row is first
      // met by the readers.
      Runner r(options());
      ADD_FAILURE() << "a bad stored row was read without a failure";
    } catch (const ValueError& e) {
      // XRP stands before DOT in the settings, so its failure is the one reported whichever came
      // first in time.
      EXPECT_NE(std::string(e.what()).find("XRP/USD"), std::string::npos) << e.what();
    }
  }
}

TEST_F(RunnerTest, ALiveBotReplaysMissedCandlesWithoutEntries) {
  cfg["pairs"] = {"BTC/USD"};
  store("BTC/USD", hourly(T0, 2, 100));
  at_close_of(T0 + H);
  RunnerOptions o = options("live");
  o.signals = timed_signals(H, 1, 1);  // an entry signal on every candle
  Runner r(std::move(o));
  ASSERT_NE(live, nullptr);
  // Made once, during the build.
  EXPECT_EQ(live->stray_checks, 1);
  EXPECT_EQ(stored_events(r).front(), "LIVE started: trend @ 1h on BTC/USD with $500.00");
  state_of(r.eng()).pending.clear();
  r.tick();  // the newest candle: its entry is queued
  ASSERT_EQ(state_of(r.eng()).pending.size(), 1u);
  // Emptied so that the count after the next pass shows that pass alone.
  state_of(r.eng()).pending.clear();

  store("BTC/USD", hourly(T0 + 2 * H, 5, 100));
  at_close_of(T0 + 6 * H);
  // Candles T0 + 2h to T0 + 6h, all closed while the bot was off.
  EXPECT_EQ(r.tick(), 5);
  std::vector<std::string> stale;
  for (const auto& m : stored_events(r))
    if (m.rfind("skip stale", 0) == 0) stale.push_back(m);
  // The four before the newest are replayed and their entries skipped; the fifth queues the one
  // order checked below.
  EXPECT_EQ(stale.size(), 4u);
  EXPECT_EQ(stale[0], "skip stale buy entry BTC/USD (bar closed while the bot was off)");
  ASSERT_EQ(state_of(r.eng()).pending.size(), 1u);
  EXPECT_EQ(state_of(r.eng()).pending[0].placed_bar, r.live_engine()->last_index("BTC/USD"));
  // Cleared again once the pass is over.
  EXPECT_FALSE(r.live_engine()->replaying);
  // One poll and one sync for each of the two passes.
  EXPECT_EQ(live->polls, 2);
  EXPECT_EQ(live->syncs, 2);
}

TEST_F(RunnerTest, ALiveBotWatchesTheTickersOfWhatItHolds) {
  cfg["pairs"] = {"ETH/USD", "BTC/USD"};
  store("BTC/USD", hourly(T0, 2, 100));
  store("ETH/USD", hourly(T0, 2, 50));
  at_close_of(T0 + H);
  arm_live = [](testing::FakeLiveBroker& b) {
    // BTC is above its target of 110 and ETH below its own of 55, so one of the two should sell.
    b.prices = {{"BTC/USD", 112.0}, {"ETH/USD", 51.0}};
    b.tracked["OX-1"] = PendingOrder{"BTC/USD", OrderSide::kSell, 1, 95.0, Purpose::kProtect, 1,
                                     {.pos_id = 1, .txid = "OX-1"}};
    b.pair_info["BTC/USD"] = PairInfo{0.0001, 8, 1, 0.5};
  };
  Runner r(options("live"));
  auto hold = [&](int64_t id, const std::string& pair, double entry, std::optional<double> tp) {
    Position p;
    p.id = id;
    p.pair = pair;
    p.qty = 1;
    p.entry = entry;
    p.opened_t = T0;
    p.high_water = entry;
    p.tp = tp;
    state_of(r.eng()).positions.push_back(p);
  };
  hold(1, "ETH/USD", 50, 55.0);
  hold(2, "BTC/USD", 100, 110.0);
  hold(3, "SOL/USD", 20, 21.0);  // a pair no longer in the settings is not watched
  r.tick();
  // One call for both pairs, sorted by name although the settings put ETH first.
  EXPECT_EQ(live->ticker_calls, (std::vector<std::vector<std::string>>{{"BTC/USD", "ETH/USD"}}));
  ASSERT_EQ(state_of(r.eng()).pending.size(), 1u);
  // The sale belongs to the BTC position, reached at 112.
  EXPECT_EQ(state_of(r.eng()).pending[0].meta.pos_id, 2);
  EXPECT_EQ(stored_events(r).back(), "TP touched BTC/USD @ 112.00 — selling at market");

  // The live broker's books survive a restart.
  Json saved = r.state().load().value();
  EXPECT_EQ(text::dump(saved["broker"]["pair_info"]),
            R"({"BTC/USD":{"ordermin":0.0001,"lot_decimals":8,"pair_decimals":1,"costmin":0.5}})");
  r.close();
  // With nothing planted in the new broker, its books can come from the snapshot alone.
  arm_live = nullptr;
  Runner back(options("live"));
  // The pointer now leads to the second runner's broker.
  EXPECT_EQ(live->tracked.size(), 1u);
  EXPECT_EQ(live->tracked.at("OX-1").purpose, Purpose::kProtect);
  EXPECT_EQ(live->pair_info.at("BTC/USD").costmin, 0.5);
  // All three positions come back, the one in SOL included although its pair is not in the
  // settings.
  EXPECT_EQ(stored_events(back).back(), "LIVE resumed: 3 open, 1 orders on Kraken");
}

// A download that meets the shutdown: it sets the stop and fails as the cut client does.
struct StoppedDownload : OhlcSource {
  StopSignal* stop = nullptr;
  // Off during the build, whose own download then succeeds with no candles.
  bool armed = false;
  Candles ohlc(const std::string& pair, int, std::optional<int64_t>) override {
    if (!armed) return {};
    // The stop is set before the throw, so the runner's handler already sees the shutdown and
    // writes no event.
    stop->request();
    throw KrakenStopped("/0/public/OHLC?pair=" + pair + " not retried: shutting down");
  }
};

// Once the stop is set a live pass asks the exchange nothing more: it ends at the next of
// the download, the poll and the sync, without reporting the cut download as a failure.
TEST_F(RunnerTest, AStopEndsALivePassAtItsNextSafePoint) {
  cfg["pairs"] = {"BTC/USD"};
  store("BTC/USD", hourly(T0, 2, 100));
  at_close_of(T0 + H);
  struct Case {
    const char* name;
    int64_t stepped;
    int polls, syncs;
  };
  // The last case steps the newest candle; the others leave it to the next.
  const Case cases[] = {{"asked before the pass", 0, 0, 0},
                        {"asked during the download", 0, 0, 0},
                        {"asked during the poll", 1, 1, 0}};
  // The cases share one folder: each resumes the save of the one before, and the first two leave
  // the candle unstepped for the third.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StopSignal stop;
    StoppedDownload download;
    download.stop = &stop;
    RunnerOptions o = options("live");
    o.stop = &stop;
    o.fetch = true;
    o.candle_source = &download;
    Runner r(std::move(o));
    // Leaves just the lines of the coming pass to be looked at.
    state_of(r.eng()).events.clear();
    const std::string name = k.name;
    if (name == "asked before the pass") stop.request();
    if (name == "asked during the download") download.armed = true;
    // The next check comes after the stepping, so the candle is still stepped but the sync is not
    // reached.
    if (name == "asked during the poll") live->on_poll = [&](LiveEngine&) { stop.request(); };
    EXPECT_EQ(r.tick(), k.stepped);
    EXPECT_EQ(live->polls, k.polls);
    EXPECT_EQ(live->syncs, k.syncs);
    EXPECT_TRUE(live->ticker_calls.empty());
    for (const auto& line : state_of(r.eng()).events) EXPECT_EQ(line.find("candle fetch failed"), std::string::npos) << line;
    // The pass ended without its own save, so this stands for the final one its caller makes.
    r.save();
    r.close();
  }
}

TEST_F(RunnerTest, SnapshotKeysAndAPaperBrokerWithoutExchangeBooks) {
  Runner r(options());
  Json s = r.snapshot();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The order counts as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "mode", "cfg", "last_t", "broker", "engine",
                                            "saved_at"}));
  EXPECT_EQ(s["version"], 1);
  EXPECT_EQ(s["mode"], "paper");
  // No tracked, pair_info or entry_ids: those belong to a live broker.
  EXPECT_EQ(text::dump(s["broker"]), R"({"cash":1000.0,"fees_paid":0.0,"funding_paid":0.0})");
}

TEST_F(RunnerTest, AKeyThatCannotListOrdersRefusesTheLiveStart) {
  arm_live = [](testing::FakeLiveBroker& b) {
    // Thrown late in the build, when the broker and the engine already exist but nothing has been
    // saved.
    b.on_cancel_strays = [](LiveEngine&) { throw StartRefusal("kraken key missing permissions"); };
  };
  EXPECT_THROW(Runner(options("live")), StartRefusal);
  // No snapshot is left, so the next start is a fresh one and not a resume.
  EXPECT_FALSE(StateStore(state_path(dir.path(), Mode::live)).load());
}

}  // namespace
}  // namespace qm
