/*
 * Checks that bar numbers survive saving, restoring and trimming of candle windows. A bar number
 * only has meaning within one window, so a snapshot also stores the candle time, and a restore
 * turns that time back into a number for the window at hand. The first tests pin this conversion
 * alone, with its gaps, empty windows and overflow; the fixture tests then send a filled engine
 * state through snapshot, restore and trim. In the fixture, make() has to run before anything
 * touches the engine.
 */
#include "engine/core/engine_snapshot.h"

#include <gtest/gtest.h>

#include <limits>

#include "engine/core/bar_time.h"
#include "engine/core/engine.h"
#include "engine/core/errors.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::engine_cfg;
using testing::flat;
using testing::NeverFillBroker;
using testing::scripted_factory;

// One bar is an hour in seconds, so 100 * TF reads as 100h throughout.
constexpr int64_t TF = 3600;

// Builds n flat candles without gaps; index k lies at first_t plus k hours, which lets the tests
// work out expected bars by hand.
Candles hourly(int64_t first_t, int n, double px = 100.0) {
  Candles cs;
  for (int k = 0; k < n; ++k) cs.push_back(flat(first_t + k * TF, px));
  return cs;
}

// ---- bar index and candle time ----

TEST(BarTime, IndexAndTimeConvertBothWays) {
  const Candles w = hourly(100 * TF, 5);  // times 100h .. 104h
  struct Case {
    int64_t i, t;
  };
  // Indexes outside the window extend it at the same spacing: index 9 is five bars past the newest
  // candle (index 4 at 104h), so 109h, and -3 is three bars before 100h, so 97h.
  for (const Case& c : std::vector<Case>{{0, 100 * TF}, {4, 104 * TF}, {-1, 99 * TF},
                                         {-3, 97 * TF}, {5, 105 * TF}, {9, 109 * TF}}) {
    EXPECT_EQ(time_of(w, c.i, TF), c.t) << c.i;
    EXPECT_EQ(index_of(w, c.t, TF), c.i) << c.i;
  }
  // Times that are no candle time: partial lengths before the window count whole; inside
  // or past it they count from the newest candle, rounded down.
  EXPECT_EQ(index_of(w, 100 * TF - 1, TF), -1);
  EXPECT_EQ(index_of(w, 97 * TF + 1, TF), -3);
  EXPECT_EQ(index_of(w, 105 * TF - 1, TF), 4);
  // Empty window.
  EXPECT_EQ(time_of({}, 7, TF), 7 * TF);
  // With no candle to anchor it, index 0 stands at time 0, and the reverse direction below gives 0
  // for whatever time is asked.
  EXPECT_EQ(time_of({}, -2, TF), -2 * TF);
  EXPECT_EQ(index_of({}, 123456, TF), 0);
}

TEST(BarTime, AGapInTheWindowCountsFromTheNewestCandle) {
  Candles w = hourly(0, 3);
  Candles tail = hourly(10 * TF, 2);
  w.insert(w.end(), tail.begin(), tail.end());  // 0h,1h,2h, 10h,11h
  // The newest candle is index 4 at 11h and 5h is six hours earlier, giving -2. The result is
  // negative although 5h lies after the first candle, because the missing hours are counted as
  // bars.
  EXPECT_EQ(index_of(w, 5 * TF, TF), 4 + (5 - 11));
}

TEST(BarTime, OverflowIsRefused) {
  const Candles w = hourly(0, 2);
  // The index times 3600 does not fit in 64 bits; it must throw rather than wrap to a plausible
  // time.
  EXPECT_THROW(time_of(w, std::numeric_limits<int64_t>::max(), TF), ValueError);
  EXPECT_THROW(time_of({}, std::numeric_limits<int64_t>::min(), TF), ValueError);
  EXPECT_THROW(index_of(w, std::numeric_limits<int64_t>::min(), TF), ValueError);
  EXPECT_THROW(time_of(w, 1, 0), ValueError);
}

// ---- the engine's state ----

class EngineState : public ::testing::Test {
 protected:
  Json cfg = engine_cfg();
  NeverFillBroker broker{cfg, 1000.0};
  CandleMap candles;
  // Declared last so that it is destroyed first, before the broker and candles it was built on.
  std::unique_ptr<Engine> eng;

  void make(CandleMap windows) {
    candles = std::move(windows);
    eng = std::make_unique<Engine>(cfg, broker, candles, scripted_factory());
  }

  // Only pair and bar vary. The meta fields are set so that comparing whole orders after a restore
  // covers them too.
  static PendingOrder order(const std::string& pair, int64_t bar) {
    PendingOrder o{pair, OrderSide::kBuy, 0.5, 99.5, Purpose::kEntry, bar, {}};
    o.meta.side = Side::kLong;
    o.meta.engine = EntryEngine::kTrend;
    return o;
  }

  // Gives the fields values that differ from a new engine's, so one that a restore drops or mixes
  // up shows. The next id, 7, stays above the position's id, 6.
  void fill_fields() {
    state_of(*eng).next_id = 7;
    state_of(*eng).start_equity = 1000.0;
    state_of(*eng).peak_equity = 1100.5;
    state_of(*eng).paused_reason = "paused by you";
    state_of(*eng).day = 19700;
    state_of(*eng).day_start_equity = 1050.25;
    state_of(*eng).trades_today = 2;
    state_of(*eng).loss_streak = 1;
    state_of(*eng).last_loss_t["BTC/USD"] = 5 * TF;
    state_of(*eng).last_stop_out["ETH/USD"] = 6 * TF;
    state_of(*eng).last_funding_t = 28800;
    Position p;
    p.id = 6;
    p.pair = "BTC/USD";
    p.qty = 0.25;
    p.entry = 101.5;
    p.opened_t = 3 * TF;
    p.fees = 0.1;
    p.stop = 95.0;
    state_of(*eng).positions.push_back(p);
    state_of(*eng).grid_state["ETH/USD"] = GridLadder{{90, 95, 100}, 0.3, 90, 100, false};
  }
};

TEST_F(EngineState, SnapshotKeysComeInOrderAndBarsAsTimes) {
  make({{"BTC/USD", hourly(100 * TF, 10)}, {"ETH/USD", hourly(100 * TF, 10)}});
  fill_fields();
  state_of(*eng).pending.push_back(order("BTC/USD", 9));
  state_of(*eng).pending.push_back(order("ETH/USD", -3));
  // Bar 12 is past the newest candle, index 9 at 109h, so it is saved as 112h.
  state_of(*eng).dca_cycle_done["BTC/USD"] = 12;
  Json s = eng->snapshot(TF);

  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The key order is part of the format: the scalars in the order of their list, then the four
  // containers.
  std::vector<std::string> want(std::begin(ENGINE_SCALARS), std::end(ENGINE_SCALARS));
  for (const char* k : {"positions", "pending", "grid_state", "dca_cycle_done"}) want.push_back(k);
  EXPECT_EQ(keys, want);

  EXPECT_EQ(s["pending"][0]["placed_t"], 109 * TF);
  EXPECT_EQ(s["pending"][1]["placed_t"], 97 * TF);
  EXPECT_EQ(s["dca_cycle_done"]["BTC/USD"], 112 * TF);
  // Compared as text, which also pins the field order and the decimal point of whole prices.
  EXPECT_EQ(text::dump(s["grid_state"]),
            R"({"ETH/USD":{"levels":[90.0,95.0,100.0],"qty_per_level":0.3,"low":90.0,"high":100.0,"stopped":false}})");
  EXPECT_EQ(s["paused_reason"], "paused by you");
  EXPECT_EQ(s["_day"], 19700);
}

TEST_F(EngineState, RestoreOverRebuiltAndTrimmedWindowsKeepsEveryBarAtItsCandle) {
  // Saved over a 2900-candle window; restored over the last 2000 candles of it.
  make({{"BTC/USD", hourly(0, 2900)}});
  fill_fields();
  state_of(*eng).pending.push_back(order("BTC/USD", 2500));
  state_of(*eng).pending.push_back(order("BTC/USD", -3));
  state_of(*eng).pending.push_back(order("SOL/USD", 4));  // a pair without a window
  state_of(*eng).dca_cycle_done["BTC/USD"] = 2899;
  // Goes through text as a stored snapshot would, so number formatting and parsing are tested as
  // well.
  Json s = text::parse(text::dump(eng->snapshot(TF)));

  NeverFillBroker b2(cfg, 1.0);
  CandleMap trimmed{{"BTC/USD", hourly(900 * TF, 2000)}};
  Engine back(cfg, b2, trimmed, scripted_factory());
  back.restore(s, TF);
  // The trimmed window starts at 900h: bar 2500 becomes 1600, and bar -3, which is 903 hours
  // before that start, becomes -903.
  EXPECT_EQ(state_of(back).pending[0].placed_bar, 1600);
  EXPECT_EQ(state_of(back).pending[1].placed_bar, -903);
  EXPECT_EQ(state_of(back).pending[2].placed_bar, 0);
  EXPECT_EQ(state_of(back).dca_cycle_done["BTC/USD"], 1999);

  // Over the same window every field comes back as it was, -3 included; an order of a
  // pair without a window comes back on bar 0.
  Engine same(cfg, b2, candles, scripted_factory());
  same.restore(s, TF);
  std::vector<PendingOrder> want = state_of(*eng).pending;
  want[2].placed_bar = 0;
  EXPECT_EQ(state_of(same).pending, want);
  EXPECT_EQ(state_of(same).positions, state_of(*eng).positions);
  EXPECT_EQ(state_of(same).grid_state, state_of(*eng).grid_state);
  EXPECT_EQ(state_of(same).dca_cycle_done, state_of(*eng).dca_cycle_done);
  EXPECT_EQ(state_of(same).next_id, 7);
  EXPECT_EQ(state_of(same).peak_equity, 1100.5);
  EXPECT_EQ(state_of(same).paused_reason, "paused by you");
  EXPECT_EQ(state_of(same).day, 19700);
  EXPECT_EQ(state_of(same).day_start_equity, 1050.25);
  EXPECT_EQ(state_of(same).trades_today, 2);
  EXPECT_EQ(state_of(same).loss_streak, 1);
  EXPECT_EQ(state_of(same).last_loss_t, state_of(*eng).last_loss_t);
  EXPECT_EQ(state_of(same).last_stop_out, state_of(*eng).last_stop_out);
  EXPECT_EQ(state_of(same).last_funding_t, 28800);
}

TEST_F(EngineState, RestoreRefusesMissingScalarsAndUnknownFieldsAndChangesNothing) {
  make({{"BTC/USD", hourly(0, 10)}});
  fill_fields();
  state_of(*eng).pending.push_back(order("BTC/USD", 2));
  // Each bad state below is a copy of this one with a single change, so a refusal can only come
  // from that change.
  const Json good = eng->snapshot(TF);

  std::vector<std::pair<std::string, Json>> bad;
  for (std::string_view k : ENGINE_SCALARS) {
    Json s = good;
    s.erase(std::string(k));
    bad.emplace_back("without " + std::string(k), s);
  }
  Json s = good;
  s["positions"][0]["leverage"] = 2;
  bad.emplace_back("position field", s);
  s = good;
  s["pending"][0]["expires"] = 3;
  bad.emplace_back("order field", s);
  s = good;
  // The saved bar number is still there, but it cannot replace the time, since it fits only the
  // window it was saved over.
  s["pending"][0].erase("placed_t");
  bad.emplace_back("no placed_t", s);
  s = good;
  s["grid_state"]["ETH/USD"]["spacing"] = 1;
  bad.emplace_back("grid field", s);
  s = good;
  s["_next_id"] = 1.5;
  bad.emplace_back("fractional id", s);
  s = good;
  s["_day"] = "monday";
  bad.emplace_back("mistyped day", s);

  NeverFillBroker b2(cfg, 1.0);
  for (const auto& [name, state] : bad) {
    Engine fresh(cfg, b2, candles, scripted_factory());
    EXPECT_THROW(fresh.restore(state, TF), ValueError) << name;
    // The good state holds a position, an order and next id 7, so a restore that wrote any of
    // these before throwing would be seen here.
    EXPECT_TRUE(state_of(fresh).positions.empty() && state_of(fresh).pending.empty() && state_of(fresh).next_id == 1) << name;
  }
}

TEST_F(EngineState, ATrimmedWindowMovesOnlyThatPairsBarsBack) {
  make({{"BTC/USD", hourly(0, 10)}, {"ETH/USD", hourly(0, 10)}});
  state_of(*eng).pending.push_back(order("BTC/USD", 9));
  state_of(*eng).pending.push_back(order("ETH/USD", 9));
  state_of(*eng).dca_cycle_done["BTC/USD"] = 8;
  state_of(*eng).dca_cycle_done["ETH/USD"] = 8;
  Json before = eng->snapshot(TF);
  // The candles go first and the engine is told the same count next. In between, bar 9 would name
  // 13h instead of 9h, so no snapshot belongs between the two steps.
  candles["BTC/USD"].erase(candles["BTC/USD"].begin(), candles["BTC/USD"].begin() + 4);
  eng->window_trimmed("BTC/USD", 4);
  EXPECT_EQ(state_of(*eng).pending[0].placed_bar, 5);
  EXPECT_EQ(state_of(*eng).pending[1].placed_bar, 9);
  EXPECT_EQ(state_of(*eng).dca_cycle_done["BTC/USD"], 4);
  EXPECT_EQ(state_of(*eng).dca_cycle_done["ETH/USD"], 8);
  // Every bar still names its candle (placed_bar, saved too, is the index itself).
  Json after = eng->snapshot(TF);
  for (Json* s : {&after, &before})
    for (Json& o : (*s)["pending"]) o.erase("placed_bar");
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace qm
