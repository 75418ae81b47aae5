/*
 * Drives LiveEngine with hand-made fills, candles and prices over a fake broker, and checks the
 * books that result. The fixture gives two pairs three flat hourly candles each, so bar 2 is the
 * newest and stamps bookings and log lines. Tests put positions and pending orders straight into
 * the engine's state, then call step, live_fill or watch_prices and read back trades, positions,
 * pending orders, cash and events. Where a test loops over cases, it clears the lists it reuses at
 * the top of each round, since the engine is shared by the whole test.
 */
#include "engine/service/live/live_engine.h"

#include <gtest/gtest.h>

#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"
#include "engine/service/testing/fake_live_broker.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::bar;
using testing::engine_cfg;
using testing::flat;
using testing::messages;
using testing::scripted_factory;
using testing::script;

// Midnight UTC, so bar 2 shows as 02:00 in the expected log lines.
constexpr int64_t T0 = 1'700'006'400;  // a whole hour
constexpr int64_t TF = 3600;

class LiveEngineTest : public ::testing::Test {
 protected:
  // Rates are fractions: the trail arms 2% above the entry and follows 3% behind the high, and a
  // taker pays 0.2%.
  Json cfg = engine_cfg({{"sl_mode", "fixed"},
                         {"sl_pct", 0.05},
                         {"trail_enabled", true},
                         {"trail_arm_pct", 0.02},
                         {"trail_pct", 0.03},
                         {"maker_fee_pct", 0.001},
                         {"taker_fee_pct", 0.002}});
  // Far past the newest candle, so a line stamped by the wall clock can be told from one stamped
  // by a bar. The 0.7 must be cut off to whole seconds.
  FakeClock wall{static_cast<double>(T0 + 100 * TF) + 0.7};
  testing::FakeLiveBroker broker{cfg, 1000.0};
  CandleMap candles{{"BTC/USD", {flat(T0, 100), flat(T0 + TF, 100), flat(T0 + 2 * TF, 100)}},
                    {"ETH/USD", {flat(T0, 50), flat(T0 + TF, 50), flat(T0 + 2 * TF, 50)}}};
  // Declared last because it works on the members above: they must exist before it is built and
  // outlive it.
  LiveEngine eng{cfg, broker, candles, scripted_factory(), &wall};

  // An open long held by the engine, as if booked earlier.
  Position& hold(const std::string& pair, double qty, double entry,
                 EntryEngine engine = EntryEngine::kTrend) {
    // Skips the fill path, so the cash paid and the entry fee of 0.1 are taken from the broker by
    // hand below. Ids count up from 1, which the expected pos_id values rely on. The returned
    // reference points into the engine's own list, so callers finish with it before holding
    // another position, which may move the elements.
    Position p;
    p.id = state_of(eng).next_id++;
    p.pair = pair;
    p.engine = engine;
    p.qty = qty;
    p.entry = entry;
    p.opened_t = T0;
    p.fees = 0.1;
    p.high_water = entry;
    state_of(eng).positions.push_back(p);
    broker.cash -= qty * entry + 0.1;
    return state_of(eng).positions.back();
  }

  // A market sell placed on bar 2. The pos_id is what lets live_fill find the position; without it
  // the fill could not be booked.
  static PendingOrder closing(Purpose purpose, const Position& p, double qty) {
    PendingOrder o{p.pair, OrderSide::kSell, qty, std::nullopt, purpose, 2, {}};
    o.meta.pos_id = p.id;
    return o;
  }
};

TEST_F(LiveEngineTest, AReplayedCandleDropsEntriesButKeepsExits) {
  Position& held = hold("BTC/USD", 1.0, 100);
  const int64_t id = held.id;
  // The exit and the entry are scripted on the same bar index but on different pairs, so the one
  // order left pending shows which kind passes.
  script(eng, "BTC/USD").exits[2] = true;
  script(eng, "ETH/USD").entries[2] = Side::kLong;
  eng.replaying = true;
  eng.step("BTC/USD", 2);
  eng.step("ETH/USD", 2);
  ASSERT_EQ(state_of(eng).pending.size(), 1u);
  EXPECT_EQ(state_of(eng).pending[0].purpose, Purpose::kExit);
  EXPECT_EQ(state_of(eng).pending[0].meta.pos_id, id);
  EXPECT_EQ(state_of(eng).events.back(),
            "2023-11-15 02:00 skip stale buy entry ETH/USD (bar closed while the bot was off)");

  // On the newest candle the entry is queued as usual.
  eng.replaying = false;
  // The same bar is stepped again with its scripted entry still in place, so only the replaying
  // flag differs.
  eng.step("ETH/USD", 2);
  ASSERT_EQ(state_of(eng).pending.size(), 2u);
  EXPECT_EQ(state_of(eng).pending[1].purpose, Purpose::kEntry);
}

TEST_F(LiveEngineTest, ACandleThroughStopAndTargetOnlyMovesTheTrail) {
  Position& p = hold("BTC/USD", 1.0, 100);
  p.stop = 95.0;
  p.tp = 110.0;
  // The low of 90 is under the stop of 95 and the high of 112 is over the target of 110, yet
  // neither may trade here. The high is 12% above the entry, so the trail is armed and the stop
  // rises to 112 * 0.97 = 108.64.
  candles["BTC/USD"][2] = bar(T0 + 2 * TF, 100, 112, 90, 101);
  eng.step("BTC/USD", 2);
  ASSERT_EQ(state_of(eng).positions.size(), 1u);
  EXPECT_TRUE(state_of(eng).trades.empty());
  EXPECT_DOUBLE_EQ(*state_of(eng).positions[0].stop, 112 * 0.97);
  EXPECT_TRUE(state_of(eng).positions[0].trail_moved);
  EXPECT_EQ(state_of(eng).positions[0].tp, 110.0);
}

TEST_F(LiveEngineTest, AnEntryFillOpensAtTheExchangePriceAndFee) {
  // Asks for 0.5 at 100 and was placed on bar 1, so the filled amount, the fill price and the
  // booking bar all differ from the order's own values.
  PendingOrder o{"BTC/USD", OrderSide::kBuy, 0.5, 100.0, Purpose::kEntry, 1, {}};
  o.meta.side = Side::kLong;
  o.meta.engine = EntryEngine::kTrend;
  state_of(eng).pending.push_back(o);
  eng.live_fill(o, 101.0, 0.4, 0.12);  // partly filled, then ended
  EXPECT_TRUE(state_of(eng).pending.empty());
  ASSERT_EQ(state_of(eng).positions.size(), 1u);
  EXPECT_EQ(state_of(eng).positions[0].qty, 0.4);
  EXPECT_EQ(state_of(eng).positions[0].entry, 101.0);
  EXPECT_EQ(state_of(eng).positions[0].fees, 0.12);
  EXPECT_EQ(state_of(eng).positions[0].opened_t, T0 + 2 * TF);
  EXPECT_EQ(broker.fees_paid, 0.12);
  // 0.4 at 101 costs 40.4, and with the fee of 0.12 the cash goes from 1000 to 959.48.
  EXPECT_DOUBLE_EQ(broker.cash, 1000 - 0.4 * 101 - 0.12);
  EXPECT_FALSE(broker.next_fee);
  // The next fee is the rate-based one again.
  EXPECT_DOUBLE_EQ(broker.fee(1000, false), 2.0);
}

TEST_F(LiveEngineTest, ClosingFillsTakeAtMostThePositionAndSweepDust) {
  struct Case {
    const char* name;
    double held, filled, ordermin, closed, left;
  };
  // The same 0.0001 left over is swept when the minimum is 0.001 and kept when it is 0.00001. A
  // fill of 0.5 against 0.3 held closes 0.3 and no more.
  for (const Case& c : std::vector<Case>{
           {"dust remainder", 0.3001, 0.3, 0.001, 0.3001, 0},
           {"tradable remainder", 0.3001, 0.3, 0.00001, 0.3, 0.0001},
           {"fill above the position", 0.3, 0.5, 0.001, 0.3, 0}}) {
    state_of(eng).positions.clear();
    state_of(eng).trades.clear();
    broker.ordermin["BTC/USD"] = c.ordermin;
    const Position& p = hold("BTC/USD", c.held, 100);
    PendingOrder exit = closing(Purpose::kExit, p, c.held);
    exit.meta.reason = "signal";
    eng.live_fill(exit, 105.0, c.filled, 0.05);
    ASSERT_EQ(state_of(eng).trades.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(state_of(eng).trades[0].qty, c.closed) << c.name;
    EXPECT_EQ(state_of(eng).trades[0].reason, "signal") << c.name;
    EXPECT_EQ(state_of(eng).trades[0].closed_t, T0 + 2 * TF) << c.name;
    // A trade carries its share of the entry fee plus the whole exit fee. In the second case that
    // share is 0.1 * 0.3 / 0.3001, as the rest stays with the open part.
    EXPECT_DOUBLE_EQ(state_of(eng).trades[0].fees - 0.1 * c.closed / c.held, 0.05) << c.name;
    if (c.left == 0)
      EXPECT_TRUE(state_of(eng).positions.empty()) << c.name;
    else
      EXPECT_NEAR(state_of(eng).positions.at(0).qty, c.left, 1e-12) << c.name;
  }
}

TEST_F(LiveEngineTest, AProtectFillClosesAsStopOrTrail) {
  for (bool moved : {false, true}) {
    state_of(eng).positions.clear();
    state_of(eng).trades.clear();
    Position& p = hold("BTC/USD", 1.0, 100);
    p.stop = 95.0;
    // This flag alone decides the reason; price, stop and quantity are the same in both rounds.
    p.trail_moved = moved;
    eng.live_fill(closing(Purpose::kProtect, p, 1.0), 95.0, 1.0, 0.1);
    ASSERT_EQ(state_of(eng).trades.size(), 1u);
    EXPECT_EQ(state_of(eng).trades[0].reason, moved ? "trail" : "stop");
    // A trailing exit counts as a stop-out too, timed at the newest candle.
    EXPECT_EQ(state_of(eng).last_stop_out["BTC/USD"], T0 + 2 * TF);
    EXPECT_TRUE(state_of(eng).positions.empty());
  }
}

TEST_F(LiveEngineTest, AFullGridSellReArmsItsRungAndAPartialOneDoesNot) {
  // Rung 1 is the price 95 and its coins are sold one rung up at 100, so a full sell of 0.2 must
  // bring back a buy of 0.2 at 95.
  state_of(eng).grid_state["BTC/USD"] = GridLadder{{90, 95, 100, 105}, 0.2, 90, 105, false};
  for (double filled : {0.1, 0.2}) {
    state_of(eng).positions.clear();
    state_of(eng).pending.clear();
    Position& p = hold("BTC/USD", 0.2, 95, EntryEngine::kGrid);
    p.level = 1;
    PendingOrder sell = closing(Purpose::kGridSell, p, 0.2);
    sell.price = 100.0;
    sell.meta.level = 1;
    eng.live_fill(sell, 100.0, filled, 0.02);
    EXPECT_EQ(state_of(eng).trades.back().reason, "grid");
    if (filled < 0.2) {
      // Half of the rung's coins are still held, so buying it again now would stack a second lot
      // on the same rung.
      EXPECT_TRUE(state_of(eng).pending.empty());
      EXPECT_NEAR(state_of(eng).positions.at(0).qty, 0.1, 1e-12);
    } else {
      ASSERT_EQ(state_of(eng).pending.size(), 1u);
      const PendingOrder& buy = state_of(eng).pending[0];
      EXPECT_EQ(buy.purpose, Purpose::kGridBuy);
      EXPECT_EQ(buy.price, 95.0);
      EXPECT_EQ(buy.qty, 0.2);
      EXPECT_EQ(buy.placed_bar, 2);
      EXPECT_EQ(buy.meta.level, 1);
      EXPECT_EQ(buy.meta.qty_per_level, 0.2);
    }
  }
}

TEST_F(LiveEngineTest, AGridSellOfAHaltedOrMovedLadderDoesNotReArm) {
  for (bool halted : {true, false}) {
    // Halted in place, or moved: the same rungs laid again with another quantity per rung.
    state_of(eng).grid_state["BTC/USD"] = GridLadder{{90, 95, 100, 105}, halted ? 0.2 : 0.3, 90, 105, halted};
    state_of(eng).positions.clear();
    state_of(eng).pending.clear();
    Position& p = hold("BTC/USD", 0.2, 95, EntryEngine::kGrid);
    p.level = 1;
    PendingOrder sell = closing(Purpose::kGridSell, p, 0.2);
    sell.price = 100.0;
    sell.meta.level = 1;
    // The halted ladder still has 0.2 per rung, so there only the halt can stop the new buy. The
    // moved one has 0.3, and this difference is all that shows the sell came from an earlier
    // ladder.
    sell.meta.qty_per_level = 0.2;
    eng.live_fill(sell, 100.0, 0.2, 0.02);
    EXPECT_EQ(state_of(eng).trades.back().reason, "grid");
    EXPECT_TRUE(state_of(eng).positions.empty());
    EXPECT_TRUE(state_of(eng).pending.empty()) << (halted ? "halted" : "moved");
  }
}

TEST_F(LiveEngineTest, AFullDcaTakeProfitEndsTheCycleAndDropsFollowUps) {
  Position& p = hold("BTC/USD", 0.5, 100, EntryEngine::kDca);
  PendingOrder exit = closing(Purpose::kExit, p, 0.5);
  exit.meta.reason = "dca tp";
  // A safety buy of the same cycle, resting at 90. If it outlived the take-profit, its fill would
  // find no position to add to.
  PendingOrder follow{"BTC/USD", OrderSide::kBuy, 0.5, 90.0, Purpose::kDcaSafety, 1, {}};
  follow.meta.pos_id = p.id;
  state_of(eng).pending = {exit, follow};
  eng.live_fill(exit, 103.0, 0.5, 0.05);
  EXPECT_EQ(state_of(eng).trades.at(0).reason, "dca tp");
  EXPECT_TRUE(state_of(eng).pending.empty());
  // The cycle's end is kept as the index of the newest bar, not as a time.
  EXPECT_EQ(state_of(eng).dca_cycle_done["BTC/USD"], 2);
}

TEST_F(LiveEngineTest, UnbookableFillsNeedAttentionAndChargeNoFee) {
  Position& p = hold("BTC/USD", 0.5, 100);
  PendingOrder gone = closing(Purpose::kExit, p, 0.5);
  // Neither 99 nor 98 was ever given out, as the only position held has id 1. The third order
  // fails for another reason: its pair has no candles.
  gone.meta.pos_id = 99;
  PendingOrder late{"BTC/USD", OrderSide::kBuy, 0.2, 95.5, Purpose::kDcaSafety, 1, {}};
  late.meta.pos_id = 98;
  PendingOrder orphan{"SOL/USD", OrderSide::kBuy, 2.0, 20.0, Purpose::kEntry, 0, {}};
  orphan.meta.side = Side::kLong;
  orphan.meta.engine = EntryEngine::kTrend;
  // Read after hold has taken its cost, so any change from here on comes from the three fills.
  const double cash = broker.cash;
  eng.live_fill(gone, 101.0, 0.5, 0.07);
  eng.live_fill(late, 95.5, 0.2, 0.03);
  eng.live_fill(orphan, 20.25, 2.0, 0.04);
  EXPECT_EQ(messages(eng), (std::vector<std::string>{
                               "NEEDS ATTENTION: exit sell 0.5 BTC/USD filled for a position the "
                               "bot no longer holds",
                               "NEEDS ATTENTION: DCA buy 0.2 BTC/USD @ 95.5 filled after its "
                               "cycle closed — coins not tracked",
                               "NEEDS ATTENTION: entry buy 2.0 SOL/USD @ 20.25 filled on a pair "
                               "without candles — coins not tracked"}));
  EXPECT_EQ(state_of(eng).events[0].substr(0, 16), "2023-11-15 02:00");
  EXPECT_EQ(state_of(eng).events[2].substr(0, 16), "2023-11-19 04:00");  // the wall clock: no candles
  EXPECT_EQ(broker.fees_paid, 0.0);
  // A fee left waiting here would be charged to the next fill that can be booked.
  EXPECT_FALSE(broker.next_fee);
  EXPECT_EQ(broker.cash, cash);
  EXPECT_EQ(state_of(eng).positions.size(), 1u);
}

TEST_F(LiveEngineTest, APriceAtTheTargetSellsAtMarketOnce) {
  Position& p = hold("BTC/USD", 0.5, 100);
  p.tp = 110.0;
  Position& d = hold("ETH/USD", 2.0, 50, EntryEngine::kDca);
  d.tp = 52.0;
  PriceMap prices;
  // Exactly at the target, which counts as reached. ETH at 51 stays under its target of 52, so it
  // only lifts the high water mark from 50.
  prices.set("BTC/USD", 110.0);
  prices.set("ETH/USD", 51.0);
  eng.watch_prices(prices);
  ASSERT_EQ(state_of(eng).pending.size(), 1u);
  const PendingOrder& exit = state_of(eng).pending[0];
  EXPECT_EQ(exit.side, OrderSide::kSell);
  EXPECT_EQ(exit.qty, 0.5);
  EXPECT_FALSE(exit.price);
  EXPECT_EQ(exit.placed_bar, 2);
  // The whole meta is compared as text, so an unexpected extra field would fail as well.
  EXPECT_EQ(text::dump(to_json(exit.meta)), R"({"pos_id":1,"reason":"take profit"})");
  EXPECT_FALSE(state_of(eng).positions[0].tp);
  EXPECT_EQ(state_of(eng).events, (std::vector<std::string>{
                            "2023-11-15 02:00 TP touched BTC/USD @ 110.00 — selling at market"}));
  // The price is applied to the trail before the target is checked, so the touch itself still
  // counts as a high.
  EXPECT_EQ(state_of(eng).positions[0].high_water, 110.0);
  EXPECT_EQ(state_of(eng).positions[1].high_water, 51.0);

  // A position with its exit queued is neither ratcheted nor exited again; the DCA target
  // gives its own reason.
  state_of(eng).positions[0].tp = 105.0;
  // With a target of 105 set again and the price well over it, only the exit already pending can
  // hold back a second one. The mark staying at 110 shows the trail was skipped too.
  prices.set("BTC/USD", 120.0);
  prices.set("ETH/USD", 52.5);
  eng.watch_prices(prices);
  ASSERT_EQ(state_of(eng).pending.size(), 2u);
  EXPECT_EQ(text::dump(to_json(state_of(eng).pending[1].meta)), R"({"pos_id":2,"reason":"dca tp"})");
  EXPECT_EQ(state_of(eng).positions[0].high_water, 110.0);
}

}  // namespace
}  // namespace qm
