/*
 * Drives the DCA ladder through whole cycles on short candle runs and checks prices, sizes, cash,
 * log lines and what is left in the queue. Many cases book fills by hand: step to queue an order,
 * copy it, clear the pending list, then pass the copy to on_fill, which needs that order of calls.
 * Others hand the queue to a broker double, so that fills, exits and the removal of follow-ups
 * happen inside step. State is read, and sometimes edited, through state_of, which is how restored
 * or unusual positions and orders are set up.
 */
#include <gtest/gtest.h>

#include "engine/core/engine.h"
#include "engine/core/errors.h"
#include "engine/core/settings/record.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::bar;
using testing::btc_rig;
using testing::engine_cfg;
using testing::flat;
using testing::flats;
using testing::H4;
using testing::messages;
using testing::T0;

const std::string BTC = "BTC/USD";

// The DCA settings of the worked examples are the defaults; the other brakes are off.
Json dca_cfg(Json overrides = Json::object()) {
  // The engine is forced, but the brakes below are zeroed only where the caller gave no value, so
  // a test can still switch one on, as the time exit case does with time_exit_hours.
  overrides["entry_engine"] = "dca";
  for (const char* key : {"cooldown_after_loss_min", "max_trades_per_day", "daily_loss_limit_pct",
                          "max_drawdown_pct", "consecutive_loss_pause", "time_exit_hours"})
    if (!overrides.contains(key)) overrides[key] = 0;
  return engine_cfg(overrides);
}

// Queues the first buy at the close of bar i and books it there at the close.
Position& first_buy(Engine& e, int64_t i) {
  // The price is dereferenced, so this needs limit orders on and exactly one order queued. The
  // order is copied because clearing the list destroys the original. The result refers into the
  // engine's own positions, so it shows later fills but must not be used once that position is
  // closed.
  e.step(BTC, i);
  EXPECT_EQ(state_of(e).pending.size(), 1u);
  PendingOrder o = state_of(e).pending.at(0);
  state_of(e).pending.clear();
  e.on_fill(o, *o.price, true, i);
  return state_of(e).positions.at(0);
}

// Gives the first resting follow-up of any pair, or null. The pointer leads into the pending list,
// so callers copy the order before they clear it.
const PendingOrder* follow_up(const Engine& e) {
  for (const PendingOrder& o : e.pending())
    if (o.purpose == Purpose::kDcaSafety) return &o;
  return nullptr;
}

TEST(Dca, FirstBuyIsArmedWithTargetSafetyNetAndFirstFollowUp) {
  // The net lies 3.5 percent under the sixth follow-up: 100 x (1 - 0.1985984) = 80.14016, and x
  // 0.965 = 77.3352544. "fixed" and "atr" agree because dca_arm only asks whether the mode is off.
  struct Case {
    const char* sl_mode;
    std::optional<double> net;
  } cases[] = {{"fixed", 77.3352544}, {"atr", 77.3352544}, {"off", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sl_mode);
    auto rig = btc_rig(dca_cfg({{"sl_mode", c.sl_mode}}), flats(2, 100));
    rig.engine->step(BTC, 0);
    ASSERT_EQ(state_of(*rig.engine).pending.size(), 1u);
    const PendingOrder& entry = state_of(*rig.engine).pending[0];
    EXPECT_EQ(entry.purpose, Purpose::kEntry);
    EXPECT_EQ(entry.qty, 2.0);  // 200 dollars at 100
    EXPECT_EQ(entry.price, 100.0);
    EXPECT_EQ(text::dump(to_json(entry.meta)), R"({"side":"long","engine":"dca"})");
    // Steps bar 0 a second time. The entry already resting makes dca_step return early, so
    // first_buy still finds one order. The reference taken above is dead after this call, since
    // the list is cleared.
    Position& p = first_buy(*rig.engine, 0);
    EXPECT_EQ(p.first_entry, 100.0);
    EXPECT_NEAR(*p.tp, 103, 1e-9);
    ASSERT_EQ(p.stop.has_value(), c.net.has_value());
    if (c.net) {
      EXPECT_NEAR(*p.stop, *c.net, 1e-9);
    }
    EXPECT_NEAR(*p.next_safety_price, 98, 1e-9);
  }
}

TEST(Dca, FollowUpsGrowDeeperAndLargerUntilAllAreUsed) {
  auto rig = btc_rig(dca_cfg(), flats(2, 100));
  Engine& e = *rig.engine;
  first_buy(e, 0);
  // Each step down is 1.2 times the one before: 2, 2.4, 2.88, 3.456, 4.1472 and 4.97664 percent of
  // the first entry, added up. The third price is 100 - 7.28 = 92.72.
  const double prices[] = {98, 95.6, 92.72, 89.264, 85.1168, 80.14016};
  // The first follow-up is 2 percent of 10,000, and each later one is 1.5 times larger: 200 x 1.5
  // x 1.5 = 450 for the third.
  const double dollars[] = {200, 300, 450, 675, 1012.5, 1518.75};
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    e.dca_step(BTC, 1, *rig.sig[0], 10000);  // equity stays 10,000
    const PendingOrder* o = follow_up(e);
    ASSERT_NE(o, nullptr);
    EXPECT_NEAR(*o->price, prices[n], 1e-9);
    EXPECT_NEAR(o->qty * *o->price, dollars[n], 1e-9);
    EXPECT_EQ(o->placed_bar, 0);  // one bar back
    EXPECT_EQ(o->meta.pos_id, state_of(e).positions[0].id);
    e.dca_step(BTC, 1, *rig.sig[0], 10000);  // one at a time
    EXPECT_EQ(state_of(e).pending.size(), 1u);
    PendingOrder taken = *o;
    state_of(e).pending.clear();
    e.on_fill(taken, *taken.price, true, 1);
  }
  // With six filled, arm_next_safety has reached the configured count and leaves the next price
  // empty, so the call below returns before it sizes anything.
  EXPECT_EQ(state_of(e).positions[0].safety_filled, 6);
  EXPECT_FALSE(state_of(e).positions[0].next_safety_price);
  e.dca_step(BTC, 1, *rig.sig[0], 10000);
  EXPECT_TRUE(state_of(e).pending.empty());
}

TEST(Dca, FollowUpFillAveragesDownAndMovesTheTarget) {
  // With no maker fee the cash must fall by exactly the 200 dollars of the follow-up.
  auto rig = btc_rig(dca_cfg({{"maker_fee_pct", 0.0}}), flats(2, 100));
  Engine& e = *rig.engine;
  Position& p = first_buy(e, 0);
  const double stop = *p.stop;
  const double cash = rig.broker.cash;
  e.dca_step(BTC, 1, *rig.sig[0], 10000);
  PendingOrder o = *follow_up(e);
  state_of(e).pending.clear();
  e.on_fill(o, 98, true, 1);
  // 200 / 98 = 2.040816 is added to the 2 held. The average is 400 / 4.040816 = 98.9899, and the
  // target is 3 percent above that.
  EXPECT_NEAR(p.qty, 4.040816326530612, 1e-12);
  EXPECT_NEAR(p.entry, 98.98989898989899, 1e-9);
  EXPECT_NEAR(*p.tp, 101.95959595959597, 1e-9);
  EXPECT_EQ(p.stop, stop);  // the safety net stays
  // Counted from the first entry, not from the new average: 100 x (1 - 0.044) = 95.6. Using the
  // average would let the ladder slide down with every fill.
  EXPECT_NEAR(*p.next_safety_price, 95.6, 1e-9);
  EXPECT_NEAR(rig.broker.cash, cash - 200, 1e-9);
  EXPECT_EQ(state_of(e).trades_today, 1);  // a follow-up is no opening
  EXPECT_EQ(testing::msg_of(state_of(e).events.back()),
            "DCA add BTC/USD #1 @ 98.00 avg=98.99 qty=4.040816");
}

TEST(Dca, NextCycleWaitsTwoBarsAfterATakeProfit) {
  Candles cs = flats(50, 100);
  // The high of 104 reaches the target at 103, while the low of 100 stays clear of the follow-up
  // at 98, so only the take-profit can act on this bar.
  cs.push_back(bar(T0 + 50 * H4, 100, 104, 100, 101));
  for (int k = 51; k < 54; ++k) cs.push_back(flat(T0 + k * H4, 100));
  auto rig = btc_rig<SimBroker>(dca_cfg(), cs);
  Engine& e = *rig.engine;
  rig.steps(BTC, 0, 49);
  ASSERT_EQ(state_of(e).positions.size(), 1u);
  ASSERT_NE(follow_up(e), nullptr);
  e.step(BTC, 50);
  ASSERT_EQ(state_of(e).trades.size(), 1u);
  EXPECT_EQ(state_of(e).trades[0].reason, "dca tp");
  EXPECT_EQ(state_of(e).dca_cycle_done.at(BTC), 50);
  EXPECT_TRUE(state_of(e).pending.empty());
  // Bar 51 is one bar after the recorded end and is held back; bar 52 is two after it and may buy.
  e.step(BTC, 51);
  EXPECT_TRUE(state_of(e).pending.empty());
  e.step(BTC, 52);
  ASSERT_EQ(state_of(e).pending.size(), 1u);
  EXPECT_EQ(state_of(e).pending[0].purpose, Purpose::kEntry);
  EXPECT_EQ(state_of(e).pending[0].placed_bar, 52);
}

TEST(Dca, FirstBuyRefusalsAreToldEveryBar) {
  {
    SCOPED_TRACE("too small");
    // 2 percent of 200 dollars is 4, under the minimum. The skip line is logged on both bars,
    // unlike the grid's refusals, which are told once per pair.
    auto rig = btc_rig(dca_cfg(), flats(2, 100), 200);
    rig.steps(BTC, 0, 1);
    EXPECT_EQ(messages(*rig.engine),
              std::vector<std::string>(
                  2, "skip long BTC/USD: too small ($4.00 — under Kraken's ~$5 minimum)"));
    EXPECT_TRUE(state_of(*rig.engine).pending.empty());
  }
  {
    SCOPED_TRACE("not enough cash: the equity is held in another pair");
    CandleMap m;
    m[BTC] = flats(2, 100);
    m["ETH/USD"] = flats(2, 100);
    testing::EngineRig<testing::NeverFillBroker> rig(dca_cfg({{"max_positions", 5}}), m, 100);
    // 100 units bought at 1 are worth 100 each on the candles, so equity is far above the cash and
    // 2 percent of it exceeds the 100 dollars left. max_positions is raised so that the gate does
    // not refuse first.
    rig.engine->open_position("ETH/USD", Side::kLong, EntryEngine::kTrend, 100, 1, T0, 0,
                              std::nullopt, std::nullopt);
    rig.engine->broker.cash = 100;
    rig.steps(BTC, 0, 1);
    auto lines = messages(*rig.engine);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "skip long BTC/USD: not enough cash");
    EXPECT_EQ(lines[2], lines[1]);
  }
}

TEST(Dca, PositionOfAnotherEngineHoldsTheCycleBack) {
  auto rig = btc_rig(dca_cfg(), flats(2, 100));
  rig.engine->open_position(BTC, Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0, std::nullopt,
                            std::nullopt);
  rig.steps(BTC, 0, 1);
  EXPECT_TRUE(state_of(*rig.engine).pending.empty());
  // dca_step leaves before dca_arm when another engine owns the position, so its target and stop
  // are not overwritten.
  EXPECT_FALSE(state_of(*rig.engine).positions[0].first_entry);
}

TEST(Dca, NoCycleWhileTheGateRefuses) {
  auto rig = btc_rig(dca_cfg(), flats(1, 100));
  // can_open refuses before the size and cash checks, so no skip line is written either.
  state_of(*rig.engine).paused_reason = std::string(USER_PAUSE);
  rig.engine->step(BTC, 0);
  EXPECT_TRUE(state_of(*rig.engine).pending.empty());
  EXPECT_TRUE(state_of(*rig.engine).events.empty());
}

// ---- a cycle closed other than at its target ----

TEST(Dca, CycleClosedByATimeExitTakesItsFollowUpAndTheNextCycleGetsItsOwn) {
  // Eight hours are two bars here: bought on bar 1, due on bar 3. The flat price keeps the profit
  // under the 1 percent minimum.
  auto rig = btc_rig<SimBroker>(
      dca_cfg({{"time_exit_hours", 8}, {"time_exit_min_profit_pct", 0.01}}), flats(6, 100));
  Engine& e = *rig.engine;
  rig.steps(BTC, 0, 3);  // bought on bar 1, follow-up resting at 98, time exit queued on bar 3
  ASSERT_EQ(state_of(e).positions.size(), 1u);
  const int64_t first = state_of(e).positions[0].id;
  ASSERT_EQ(state_of(e).pending.size(), 2u);
  EXPECT_EQ(state_of(e).pending[1].purpose, Purpose::kExit);
  e.step(BTC, 4);  // the exit fills; its follow-up goes with it
  ASSERT_EQ(state_of(e).trades.size(), 1u);
  EXPECT_EQ(state_of(e).trades[0].reason, "time");
  EXPECT_EQ(follow_up(e), nullptr);
  // This buy was queued on bar 4, the bar of the exit: the two-bar wait follows a take-profit, not
  // a time exit.
  e.step(BTC, 5);  // the next cycle's first buy fills and its own follow-up rests
  ASSERT_EQ(state_of(e).positions.size(), 1u);
  EXPECT_NE(state_of(e).positions[0].id, first);
  ASSERT_NE(follow_up(e), nullptr);
  EXPECT_EQ(follow_up(e)->meta.pos_id, state_of(e).positions[0].id);
}

TEST(Dca, FollowUpOfACycleClosedEarlierInTheSameBarIsNotTried) {
  Candles cs = flats(2, 100);
  cs.push_back(bar(T0 + 2 * H4, 97, 97, 96, 96.5));  // opens under the follow-up at 98
  auto rig = btc_rig<testing::CountingBroker>(dca_cfg(), cs);
  Engine& e = *rig.engine;
  Position& p = first_buy(e, 0);
  const int64_t id = p.id;
  e.step(BTC, 1);
  ASSERT_NE(follow_up(e), nullptr);
  // A session exit queued after the follow-up is tried first here, then the follow-up.
  PendingOrder safety = *follow_up(e);
  state_of(e).pending.clear();
  state_of(e).pending.push_back({BTC, OrderSide::kSell, p.qty, std::nullopt, Purpose::kExit, 1,
                       {.pos_id = id, .reason = "session end"}});
  state_of(e).pending.push_back(safety);
  // Counts only the tries of bar 2. One try means the exit alone reached the broker, although the
  // follow-up at 98 was within reach of a bar opening at 97.
  rig.broker.tries = 0;
  e.step(BTC, 2);
  EXPECT_EQ(rig.broker.tries, 1);
  ASSERT_EQ(state_of(e).trades.size(), 1u);
  EXPECT_EQ(state_of(e).trades[0].reason, "session end");
  for (const auto& line : messages(e)) EXPECT_EQ(line.find("DCA add"), std::string::npos);
}

TEST(Dca, CycleClosedByItsStopTakesItsFollowUp) {
  Candles cs = flats(2, 100);
  cs.push_back(bar(T0 + 2 * H4, 99.6, 99.6, 99, 99.2));
  auto rig = btc_rig(dca_cfg(), cs);
  Engine& e = *rig.engine;
  Position& p = first_buy(e, 0);
  e.step(BTC, 1);
  ASSERT_NE(follow_up(e), nullptr);
  p.stop = 99.5;  // a trailing stop above the follow-up
  // Carries the same position id under another pair, so it survives only if the clean-up matches
  // the pair as well as the id.
  state_of(e).pending.push_back({"ETH/USD", OrderSide::kBuy, 1, 98.0, Purpose::kDcaSafety, 0,
                       {.pos_id = p.id}});
  e.step(BTC, 2);
  ASSERT_EQ(state_of(e).trades.size(), 1u);
  EXPECT_EQ(state_of(e).trades[0].reason, "stop");
  ASSERT_EQ(state_of(e).pending.size(), 2u);  // the next first buy, and the other pair's order
  EXPECT_EQ(state_of(e).pending[0].pair, "ETH/USD");
  EXPECT_EQ(state_of(e).pending[1].purpose, Purpose::kEntry);
}

// ---- settings restored without a check ----

TEST(Dca, FollowUpCountFromAnUncheckedRecordIsRefusedBeforeACycleStarts) {
  // None of these is a usable rung count: zero, a fraction, a negative and a number far too large.
  for (double m : {0.0, 2.5, -1.0, 1e9}) {
    SCOPED_TRACE(m);
    Json cfg = dca_cfg();
    cfg["dca_max_safety_orders"] = m;
    auto rig = btc_rig<testing::CountingBroker>(cfg, flats(2, 100));
    // dca_cover checks the count before the order is built, so the throw leaves the queue empty.
    EXPECT_THROW(rig.engine->step(BTC, 0), ValueError);
    EXPECT_TRUE(state_of(*rig.engine).pending.empty());
    EXPECT_THROW(rig.engine->dca_cover(), ValueError);
    // An entry queued before (the record restored with it) is neither tried nor booked.
    PendingOrder entry{BTC, OrderSide::kBuy, 2, 100.0, Purpose::kEntry, 0,
                       {.side = Side::kLong, .engine = EntryEngine::kDca}};
    state_of(*rig.engine).pending.push_back(entry);
    EXPECT_THROW(rig.engine->step(BTC, 1), ValueError);
    EXPECT_EQ(rig.broker.tries, 0);
    // on_fill has to throw before it books, which the untouched positions and cash below confirm.
    EXPECT_THROW(rig.engine->on_fill(entry, 100, true, 1), ValueError);
    EXPECT_TRUE(state_of(*rig.engine).positions.empty());
    EXPECT_EQ(rig.broker.cash, 10000);
  }
}

TEST(Dca, LadderReachingZeroPlansNoPriceAtOrUnderZero) {
  Json cfg = dca_cfg({{"sl_mode", "fixed"}});
  // Equal steps of 30 percent put the rungs at 70, 40, 10, -20 and -50, so the ladder must end
  // after three although five are configured.
  cfg["dca_step_pct"] = 0.3;
  cfg["dca_step_scale"] = 1.0;
  cfg["dca_max_safety_orders"] = 5;
  auto rig = btc_rig(cfg, flats(2, 100));
  Engine& e = *rig.engine;
  Position& p = first_buy(e, 0);
  EXPECT_FALSE(p.stop);  // 100 x (1 - 1.5) x 0.965 is no safety net
  std::vector<double> planned;
  for (int n = 0; n < 5; ++n) {
    e.dca_step(BTC, 1, *rig.sig[0], 10000);
    const PendingOrder* o = follow_up(e);
    if (!o) break;
    planned.push_back(*o->price);
    PendingOrder taken = *o;
    state_of(e).pending.clear();
    e.on_fill(taken, *taken.price, true, 1);
  }
  ASSERT_EQ(planned.size(), 3u);  // 70, 40, 10; the fourth would be at -20
  EXPECT_NEAR(planned[2], 10, 1e-9);
  EXPECT_FALSE(p.next_safety_price);

  // first_entry is already set, so dca_step does not arm again and its own price check has to stop
  // this order.
  p.next_safety_price = -5;  // as a restored position may hold it
  e.dca_step(BTC, 1, *rig.sig[0], 10000);
  EXPECT_EQ(follow_up(e), nullptr);
}

TEST(Dca, CoverIsTheSettingsCheckRule) {
  for (Json over : {Json::object(), Json{{"dca_step_pct", 0.1}, {"dca_step_scale", 1.15},
                                         {"dca_max_safety_orders", 6}},
                    Json{{"dca_step_pct", 0.005}, {"dca_step_scale", 2.0},
                         {"dca_max_safety_orders", 7}}}) {
    Json cfg = dca_cfg(over);
    auto rig = btc_rig(cfg, flats(1, 100));
    // Compared exactly, not within a tolerance: the engine and the settings check must reach the
    // same double, or a ladder at the limit could pass one and fail the other.
    EXPECT_EQ(rig.engine->dca_cover(), settings::dca_cover_of(cfg)) << over.dump();
  }
  // 0.02 x (1 + 1.2 + 1.44 + 1.728 + 2.0736 + 2.48832) = 0.1985984, the depth of the sixth
  // follow-up.
  EXPECT_NEAR(btc_rig(dca_cfg(), flats(1, 100)).engine->dca_cover(), 0.1985984, 1e-12);
}

}  // namespace
}  // namespace qm
