/*
 * Checks when the engine refuses a new position, in which order its reasons come and which of them
 * pause it. Some tests set counters, positions and equity by hand and ask can_open() directly;
 * others send scripted signals through step() and read the pause and the log. roll_day() has to
 * run before the daily limits are asked about, as it sets the day's starting equity and clears the
 * count of trades.
 */
#include <gtest/gtest.h>

#include "engine/core/engine.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::engine_cfg;
using testing::flat;
using testing::msg_of;
using testing::T0;

constexpr int64_t DAY = 86400;

struct Rig {
  explicit Rig(const Json& overrides = Json::object(), double cash = 10000)
      : broker(engine_cfg(overrides), cash) {
    candles["BTC/USD"] = {flat(T0, 100), flat(T0 + 3600, 100), flat(T0 + 7200, 100)};
    candles["ETH/USD"] = {flat(T0, 50)};
    engine = std::make_unique<Engine>(engine_cfg(overrides), broker, candles,
                                      testing::scripted_factory());
    sig = &testing::script(*engine, "BTC/USD");
  }
  // Puts positions straight into the state, past the gate and the broker, so cash and trade
  // counters stay as they were. Ids are handed out in the order of the calls.
  void hold(const char* pair, int n = 1) {
    for (int k = 0; k < n; ++k) {
      Position p;
      p.id = state_of(*engine).next_id++;
      p.pair = pair;
      p.qty = 0.01;
      p.entry = 100;
      state_of(*engine).positions.push_back(p);
    }
  }
  // Queues a market exit for the position with this id. That is enough for the engine to stop
  // counting it as live, long before any fill.
  void exiting(int64_t id) {
    state_of(*engine).pending.push_back({"BTC/USD", OrderSide::kSell, 1, std::nullopt, Purpose::kExit, 0,
                               {.pos_id = id, .reason = "signal"}});
  }
  std::vector<std::string> messages() const { return testing::messages(*engine); }
  CandleMap candles;
  // The engine reads the cash from this very object, so it must outlive the engine. Members are
  // destroyed in reverse order, so the engine, declared after it, goes first.
  SimBroker broker;
  std::unique_ptr<Engine> engine;
  testing::ScriptedSignals* sig = nullptr;
};

TEST(Safety, DrawdownBreakerPausesOnceAndSkipsSignals) {
  // Both sides of the limit: 20% under the peak of 10000 is 8000, which still trades, and 7999
  // does not. The daily limit is off so that it cannot refuse the 8000 case.
  for (double cash : {7999.0, 8000.0}) {
    Rig rig({{"daily_loss_limit_pct", 0.0}}, 10000);
    rig.broker.cash = cash;  // peak stays 10,000
    rig.sig->entries = {{0, Side::kLong}, {1, Side::kLong}};
    rig.engine->step("BTC/USD", 0);
    if (cash == 8000.0) {
      EXPECT_FALSE(state_of(*rig.engine).paused_reason);
      EXPECT_EQ(state_of(*rig.engine).pending.size(), 1u);
      continue;
    }
    // A second signal while paused: it adds its own skip line, but the pause is not announced
    // again.
    rig.engine->step("BTC/USD", 1);
    EXPECT_EQ(state_of(*rig.engine).paused_reason, "drawdown breaker (20% under peak)");
    EXPECT_EQ(rig.messages(), (std::vector<std::string>{
                                  "PAUSED: drawdown breaker (20% under peak)",
                                  "skip long BTC/USD: drawdown breaker (20% under peak)",
                                  "skip long BTC/USD: drawdown breaker (20% under peak)"}));
    EXPECT_TRUE(state_of(*rig.engine).pending.empty());
  }
}

// Sets up the reasons to refuse together, then removes the foremost one at a time, so each answer
// shows which gate comes next.
TEST(Safety, GatesRefuseInTheirOrder) {
  Rig rig({{"max_positions", 2}}, 10000);
  Engine& e = *rig.engine;
  e.roll_day(T0, 10000);
  const double eq = 7000;  // under the peak and under the day's start
  state_of(e).paused_reason = std::string(USER_PAUSE);
  state_of(e).trades_today = 10;
  state_of(e).loss_streak = 4;
  rig.hold("BTC/USD");
  rig.hold("ETH/USD");
  state_of(e).last_loss_t["BTC/USD"] = T0;

  // A standing pause comes before every other refusal.
  EXPECT_EQ(e.can_open("BTC/USD", T0, eq), "paused by you");
  // Clearing does not cure the cause: equity of 7000 is still under 8000, so the next question
  // pauses the engine again and a second clearing is needed.
  e.clear_pause();
  EXPECT_EQ(e.can_open("BTC/USD", T0, eq), "drawdown breaker (20% under peak)");
  e.clear_pause();
  state_of(e).peak_equity = eq;
  EXPECT_EQ(e.can_open("BTC/USD", T0, eq), "daily loss limit");
  state_of(e).day_start_equity = eq;
  EXPECT_EQ(e.can_open("BTC/USD", T0, eq), "max trades today");
  state_of(e).trades_today = 9;
  // Set again because clear_pause() puts the streak back to 0.
  state_of(e).loss_streak = 4;
  EXPECT_EQ(e.can_open("BTC/USD", T0, eq), "4 losing trades in a row");
  EXPECT_EQ(e.clear_pause(), "4 losing trades in a row");
  EXPECT_EQ(state_of(e).loss_streak, 0);
  EXPECT_EQ(state_of(e).peak_equity, eq);  // the resuming caller sets the peak
  EXPECT_EQ(e.can_open("BTC/USD", T0, eq), "max positions");
  rig.exiting(2);  // a position with a queued exit no longer counts
  EXPECT_EQ(e.exiting_ids(), std::vector<int64_t>{2});
  EXPECT_EQ(e.live_positions().size(), 1u);
  EXPECT_EQ(e.can_open("BTC/USD", T0, eq), "max per pair");
  // Now neither position counts as live, which leaves only the cooldown to refuse.
  rig.exiting(1);
  EXPECT_EQ(e.can_open("BTC/USD", T0 + 3599, eq), "cooldown");
  EXPECT_EQ(e.can_open("BTC/USD", T0 + 3600, eq), std::nullopt);
  // The cooldown belongs to the pair that lost, so another pair may trade at once.
  EXPECT_EQ(e.can_open("ETH/USD", T0, eq), std::nullopt);
  // Only the two gates that pause write to the log; a plain refusal leaves that to its caller.
  EXPECT_EQ(rig.messages(),
            (std::vector<std::string>{"PAUSED: drawdown breaker (20% under peak)",
                                      "PAUSED: 4 losing trades in a row"}));
}

TEST(Safety, DayCountersRollAtUtcMidnight) {
  Rig rig;
  Engine& e = *rig.engine;
  e.roll_day(T0 + 100, 10000);
  state_of(e).trades_today = 10;
  EXPECT_EQ(e.can_open("BTC/USD", T0 + 100, 9400), "daily loss limit");
  e.roll_day(T0 + DAY - 1, 9400);  // same day: nothing changes
  EXPECT_EQ(state_of(e).day_start_equity, 10000);
  // The 5% limit on 10000 lies at 9500. A cent less is refused, while exactly 9500 passes this
  // gate and meets the next one.
  EXPECT_EQ(e.can_open("BTC/USD", T0 + DAY - 1, 9499.99), "daily loss limit");
  EXPECT_EQ(e.can_open("BTC/USD", T0 + DAY - 1, 9500), "max trades today");
  e.roll_day(T0 + DAY, 9400);
  EXPECT_EQ(state_of(e).day, T0 / DAY + 1);
  EXPECT_EQ(state_of(e).day_start_equity, 9400);
  EXPECT_EQ(state_of(e).trades_today, 0);
  // The same equity that was refused the day before is fine now, as the loss is measured from the
  // new day's start of 9400.
  EXPECT_EQ(e.can_open("BTC/USD", T0 + DAY, 9400), std::nullopt);
}

TEST(Safety, BrakesSetToZeroAreOff) {
  Rig rig({{"max_drawdown_pct", 0.0}, {"daily_loss_limit_pct", 0.0}, {"max_trades_per_day", 0},
           {"consecutive_loss_pause", 0}, {"cooldown_after_loss_min", 0}});
  Engine& e = *rig.engine;
  e.roll_day(T0, 10000);
  state_of(e).trades_today = 1000;
  state_of(e).loss_streak = 1000;
  state_of(e).last_loss_t["BTC/USD"] = T0;
  // Equity of 1 and counts of 1000 would trip each of these brakes if zero were taken as a limit
  // and not as off.
  EXPECT_EQ(e.can_open("BTC/USD", T0, 1), std::nullopt);
  EXPECT_EQ(e.clear_pause(), std::nullopt);  // not paused: none, streak reset all the same
  EXPECT_EQ(state_of(e).loss_streak, 0);
}

TEST(Safety, LosingStreakFromClosesPausesAtTheNextSignal) {
  Rig rig({{"cooldown_after_loss_min", 0}, {"daily_loss_limit_pct", 0.0}});
  Engine& e = *rig.engine;
  // Four losses on one pair, then a signal on another: the streak counts across pairs. Closing
  // only raises the count; the pause comes when the next entry is asked for.
  for (int k = 0; k < 4; ++k)
    e.close_position(e.open_position("ETH/USD", Side::kLong, EntryEngine::kTrend, 1, 50, T0, 0,
                                     std::nullopt, std::nullopt),
                     49, T0, false, "stop");
  EXPECT_EQ(state_of(e).loss_streak, 4);
  rig.sig->entries[0] = Side::kLong;
  e.step("BTC/USD", 0);
  EXPECT_EQ(state_of(e).paused_reason, "4 losing trades in a row");
  EXPECT_EQ(msg_of(state_of(e).events.back()), "skip long BTC/USD: 4 losing trades in a row");
}

}  // namespace
}  // namespace qm
