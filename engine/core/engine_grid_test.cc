/*
 * Drives an engine in grid mode one bar at a time and checks the ladder it lays, the orders it
 * queues and the lines it logs. In most tests step() lays the ladder, take() lifts a resting order
 * out of the queue and on_fill() books it, which queues a sell for a filled buy or buys the rung
 * again after a filled sell. Two tests let SimBroker do the filling instead. The tests read and
 * edit the engine's state directly through state_of(), so they can remove a ladder, a position or
 * an order between two calls and see how the engine copes with what is left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/core/engine.h"
#include "engine/core/errors.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::bar;
using testing::btc_rig;
using testing::engine_cfg;
using testing::flat;
using testing::H4;
using testing::messages;
using testing::T0;

const std::string BTC = "BTC/USD";

// Grid settings with the maker rate of the worked examples.
Json grid_cfg(Json overrides = Json::object()) {
  // The engine choice overwrites whatever the caller passed, while the fee below is only a default
  // that a test may replace.
  overrides["entry_engine"] = "grid";
  if (!overrides.contains("maker_fee_pct")) overrides["maker_fee_pct"] = 0.004;
  return engine_cfg(overrides);
}

// Flat bars at the given closes, 4 hours apart.
Candles closes(std::initializer_list<double> cs) {
  Candles out;
  int64_t t = T0;
  for (double c : cs) {
    out.push_back(flat(t, c));
    t += H4;
  }
  return out;
}

using Rig = testing::EngineRig<testing::NeverFillBroker>;

// The pointers lead into the engine's own queue, so read them before the next step, fill or erase
// and fetch them again afterwards.
std::vector<const PendingOrder*> grid_orders(const Engine& e, Purpose purpose) {
  std::vector<const PendingOrder*> out;
  for (const PendingOrder& o : e.pending())
    if (o.purpose == purpose) out.push_back(&o);
  return out;
}

// Takes the first pending order of that purpose and level out of the queue, as a fill does.
PendingOrder take(Engine& e, Purpose purpose, int64_t level) {
  for (auto it = state_of(e).pending.begin(); it != state_of(e).pending.end(); ++it)
    if (it->purpose == purpose && it->meta.level == level) {
      // The copy has to be made before the erase, which destroys the element the iterator stands
      // on.
      PendingOrder o = *it;
      state_of(e).pending.erase(it);
      return o;
    }
  // Throwing ends the test at once when the expected order was never queued, so no test goes on
  // with an invented one.
  throw std::runtime_error("no such order");
}

// Ten steps need eleven rungs. The close of 100 gives a range of 92 to 108, and each rung is the
// one below times (108/92)^(1/10), about 1.01616: 92.00, 93.49, 95.00 and so on. Equal ratios, not
// equal distances, make the gain per step the same at each rung.
TEST(Grid, SetUpLaysGeometricRungsAndBuysUnderTheClose) {
  auto rig = btc_rig(grid_cfg(), closes({100}));
  rig.engine->step(BTC, 0);
  const GridLadder& g = state_of(*rig.engine).grid_state.at(BTC);
  ASSERT_EQ(g.levels.size(), 11u);
  const char* want[] = {"92.00",  "93.49",  "95.00",  "96.53",  "98.09", "99.68",
                        "101.29", "102.93", "104.59", "106.28", "108.00"};
  for (std::size_t k = 0; k < 11; ++k) EXPECT_EQ(text::fixed(g.levels[k], 2), want[k]) << k;
  // The quantity is the budget shared over the ten steps at the close: 2500 / 10 / 100 = 2.5.
  EXPECT_EQ(g.qty_per_level, 2.5);
  EXPECT_FALSE(g.stopped);
  auto buys = grid_orders(*rig.engine, Purpose::kGridBuy);
  ASSERT_EQ(buys.size(), 6u);  // the rungs from 101.29 up never buy
  // Buys are queued from the bottom rung upwards, so the index in the list is also the rung number
  // here.
  for (std::size_t k = 0; k < 6; ++k) {
    EXPECT_EQ(buys[k]->qty, 2.5);
    EXPECT_EQ(buys[k]->price, g.levels[k]);
    EXPECT_EQ(buys[k]->meta.level, static_cast<int64_t>(k));
    EXPECT_EQ(buys[k]->placed_bar, 0);
  }
  // The net figure is the step less the maker fee on both sides of the round trip: 1.62% - 2 x
  // 0.40% = 0.82%.
  EXPECT_EQ(messages(*rig.engine), (std::vector<std::string>{
                                       "GRID BTC/USD 92.00–108.00 ×10 step=1.62% "
                                       "net/fill=+0.82% budget=$2500"}));
}

TEST(Grid, StepUnderTheFeesWarns) {
  // Forty steps over the same range give (108/92)^(1/40) - 1, about 0.40%. Two fees of 0.40% turn
  // that into -0.40% per round trip. The ladder line is still logged; the warning only follows it.
  auto rig = btc_rig(grid_cfg({{"grid_levels", 40}}), closes({100}));
  rig.engine->step(BTC, 0);
  EXPECT_EQ(messages(*rig.engine),
            (std::vector<std::string>{
                "GRID BTC/USD 92.00–108.00 ×40 step=0.40% net/fill=-0.40% budget=$2500",
                "WARNING grid step 0.40% does not cover fees at this tier"}));
}

TEST(Grid, RungTooSmallIsToldOncePerPairAndTriedEveryBar) {
  CandleMap m;
  m[BTC] = closes({100, 100, 100});
  m["ETH/USD"] = closes({50, 50, 50});
  // The line below quotes $2.50 per rung, so ten rungs come to a budget of $25 out of the cash of
  // 100.
  Rig rig(grid_cfg(), std::move(m), 100);
  for (int64_t i = 0; i < 3; ++i) {
    // The pairs take turns within a bar. If the engine remembered only the last line it told,
    // instead of one per pair, each switch of pair would repeat it.
    rig.engine->step(BTC, i);
    rig.engine->step("ETH/USD", i);
  }
  EXPECT_EQ(messages(*rig.engine),
            (std::vector<std::string>{
                "skip long BTC/USD: too small ($2.50 per grid rung — under Kraken's ~$5 minimum)",
                "skip long ETH/USD: too small ($2.50 per grid rung — under Kraken's ~$5 minimum)"}));
  EXPECT_TRUE(state_of(*rig.engine).grid_state.empty());
  EXPECT_TRUE(state_of(*rig.engine).pending.empty());
  // Tried again every bar: with money the ladder comes on the next bar, without a line.
  rig.broker.cash = 10000;
  // Bar 2 is stepped a second time: the earlier refusals must leave nothing behind that would
  // block the pair once the cash is there.
  rig.engine->step(BTC, 2);
  EXPECT_EQ(state_of(*rig.engine).grid_state.size(), 1u);
}

// Follows one rung through its whole cycle: the buy at rung 3 (96.53) opens a position and queues
// a sell at rung 4 (98.09), and the filled sell closes the position and queues the buy at rung 3
// again.
TEST(Grid, FilledRungSellsOneUpAndIsReArmedWhenTheSellFills) {
  auto rig = btc_rig(grid_cfg(), closes({100, 100, 100}));
  Engine& e = *rig.engine;
  e.step(BTC, 0);
  // A copy, so the expected prices stay those of the ladder as first laid, whatever the fills
  // below do to the engine's state.
  const std::vector<double> levels = state_of(e).grid_state.at(BTC).levels;
  // The meta a grid order is saved with: its keys in this order, each once, whole numbers
  // as integers.
  auto shape = [](const PendingOrder& o) {
    std::string s;
    // Goes through the saved JSON form and not the struct, because the key order and the number
    // types exist only there.
    const Json meta = to_json(o.meta);
    for (const auto& [k, v] : meta.items())
      s += k + (v.is_number_integer() ? "=int " : v.is_number_float() ? "=float " : "=other ");
    return s;
  };
  const PendingOrder laid = take(e, Purpose::kGridBuy, 3);
  EXPECT_EQ(shape(laid), "level=int step=float qty_per_level=float ");
  EXPECT_EQ(laid.meta.qty_per_level, 2.5);
  e.on_fill(laid, levels[3], true, 1);
  ASSERT_EQ(state_of(e).positions.size(), 1u);
  EXPECT_EQ(state_of(e).positions[0].level, 3);
  EXPECT_EQ(state_of(e).positions[0].engine, EntryEngine::kGrid);
  // A grid position carries no stop of its own; a falling price is dealt with for the whole ladder
  // at once, by the halt tested further down.
  EXPECT_FALSE(state_of(e).positions[0].stop);
  auto sells = grid_orders(e, Purpose::kGridSell);
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_EQ(sells[0]->qty, 2.5);
  EXPECT_EQ(sells[0]->price, levels[4]);
  // The sell rests at rung 4 but carries level 3, the rung that was bought. That number tells the
  // engine which buy to place again once the sell fills.
  EXPECT_EQ(sells[0]->meta.level, 3);
  // The position id ties the sell to the one position it closes, as several rungs can be held at
  // the same time.
  EXPECT_EQ(sells[0]->meta.pos_id, state_of(e).positions[0].id);
  EXPECT_EQ(shape(*sells[0]), "level=int pos_id=int qty_per_level=float ");

  // The fill is booked on bar 2, so the re-armed buy must show 2 as its placing bar and not the
  // bar on which the ladder was laid.
  e.on_fill(take(e, Purpose::kGridSell, 3), levels[4], true, 2);
  EXPECT_TRUE(state_of(e).positions.empty());
  ASSERT_EQ(state_of(e).trades.size(), 1u);
  EXPECT_EQ(state_of(e).trades[0].reason, "grid");
  auto buys = grid_orders(e, Purpose::kGridBuy);
  ASSERT_EQ(buys.size(), 6u);  // five never filled, and rung 3 again
  // A re-armed buy is appended to the queue, so it is last there and not back in rung order.
  EXPECT_EQ(buys.back()->price, levels[3]);
  EXPECT_EQ(buys.back()->qty, 2.5);
  EXPECT_EQ(buys.back()->placed_bar, 2);
  EXPECT_EQ(buys.back()->meta.level, 3);
  EXPECT_EQ(shape(*buys.back()), shape(laid));
  // Compared exactly, without a tolerance: a re-armed order must be saved just like the one first
  // laid while the ladder is unchanged.
  EXPECT_EQ(buys.back()->meta.step, laid.meta.step);  // the same double
}

TEST(Grid, ReArmedRungTakesTheStepOfTheLadderAsItStandsNow) {
  auto rig = btc_rig(grid_cfg(), closes({100, 100, 100}));
  Engine& e = *rig.engine;
  e.step(BTC, 0);
  // A reference, not a copy, because the test changes the ladder in place below and the engine has
  // to see it.
  GridLadder& g = state_of(e).grid_state.at(BTC);
  const double levels3 = g.levels[3];
  // One full round trip on rung 3. The sell's fill appends the new buy last, so the back of the
  // queue holds the step to look at.
  auto rearm_step = [&](int64_t bar) {
    e.on_fill(take(e, Purpose::kGridBuy, 3), levels3, true, bar);
    e.on_fill(take(e, Purpose::kGridSell, 3), g.levels[4], true, bar);
    return state_of(e).pending.back().meta.step;
  };
  const std::optional<double> first = rearm_step(1);
  ASSERT_TRUE(first);
  // The step comes from the two ends of the range and not from neighbouring rungs: (108/92)^(1/10)
  // - 1, about 0.0162.
  EXPECT_EQ(first, std::pow(g.high / g.low, 1.0 / 10) - 1);
  g.high = 120;  // the range changed in place (as a restored record may have it)
  // With the top at 120 the step becomes (120/92)^(1/10) - 1, about 0.0269. The rungs themselves
  // were left alone, so a step remembered from the first laying, or one taken from the rungs,
  // would fail here.
  EXPECT_EQ(rearm_step(2), std::pow(120 / g.low, 1.0 / 10) - 1);
}

TEST(Grid, RungsTradeThroughTheSimulatedBroker) {
  // Bar 1 dips to rung 5 only; bar 2 rises to rung 6, where its sell rests.
  Candles cs = {flat(T0, 100), bar(T0 + H4, 100, 100, 99.6, 99.9),
                bar(T0 + 2 * H4, 99.9, 101.5, 99.9, 101), flat(T0 + 3 * H4, 101)};
  CandleMap m;
  m[BTC] = cs;
  // With this setting off, the test expects fills at exactly the rung prices. The low of 99.6
  // reaches rung 5 (99.68) but not rung 4 (98.09), and the high of 101.5 reaches rung 6 (101.29).
  testing::EngineRig<SimBroker> rig(grid_cfg({{"sim_realistic_fills", false}}), std::move(m));
  rig.steps(BTC, 0, 3);
  const GridLadder& g = state_of(*rig.engine).grid_state.at(BTC);
  ASSERT_EQ(state_of(*rig.engine).trades.size(), 1u);
  EXPECT_EQ(state_of(*rig.engine).trades[0].entry, g.levels[5]);
  EXPECT_EQ(state_of(*rig.engine).trades[0].exit, g.levels[6]);
  // Five buys that were never reached, plus rung 5 placed again after its sell. Bar 3 stays at
  // 101, above it, so it is not bought a second time.
  EXPECT_EQ(grid_orders(*rig.engine, Purpose::kGridBuy).size(), 6u);
}

TEST(Grid, MovesUpOnlyWhenNothingIsHeld) {
  auto rig = btc_rig(grid_cfg({{"grid_follow_up", true}}), closes({100, 120, 120}));
  Engine& e = *rig.engine;
  e.step(BTC, 0);
  // The position from this fill is what must hold the ladder in place on the next bar, although
  // 120 is well above the top of 108.
  e.on_fill(take(e, Purpose::kGridBuy, 0), 92, true, 0);
  e.step(BTC, 1);
  EXPECT_EQ(state_of(e).grid_state.at(BTC).low, 92);
  EXPECT_EQ(messages(e).size(), 2u);  // the GRID and OPEN lines only

  // Drops the position without a fill, so its sell still rests in the queue when the ladder moves,
  // and the move has to clear it away.
  state_of(e).positions.clear();
  e.step(BTC, 2);
  const GridLadder& g = state_of(e).grid_state.at(BTC);
  // The new range is built around the new close: 120 x 0.92 = 110.40 and 120 x 1.08 = 129.60.
  EXPECT_EQ(text::fixed(g.low, 2), "110.40");
  auto lines = messages(e);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "GRID BTC/USD: price 120.00 is above the range — moving the ladder up");
  // A search from position 0 that must return 0 is a test for the start of the line; the rest of
  // it, with step and budget, is left open.
  EXPECT_EQ(lines[3].rfind("GRID BTC/USD 110.40–129.60 ×10 ", 0), 0u) << lines[3];
  EXPECT_TRUE(grid_orders(e, Purpose::kGridSell).empty());  // the old ladder's orders went
  for (const PendingOrder* o : grid_orders(e, Purpose::kGridBuy)) {
    EXPECT_EQ(o->placed_bar, 2);
    EXPECT_LT(*o->price, 120);
  }
}

// Two rungs are held when the price drops under the range. The halt must cancel the pair's resting
// orders, queue one exit for each position and stay in force when the price comes back to 100.
TEST(Grid, HaltSellsTheInventoryAndNeverTradesAgain) {
  auto rig = btc_rig(grid_cfg(), closes({100, 87, 80, 100}));
  Engine& e = *rig.engine;
  e.step(BTC, 0);
  e.on_fill(take(e, Purpose::kGridBuy, 0), 92, true, 0);
  e.on_fill(take(e, Purpose::kGridBuy, 1), 93.49, true, 0);
  // Two extra orders mark the limits of the clearing: a trend entry on the same pair, which goes
  // with the grid orders, and a grid buy on another pair, which must survive.
  state_of(e).pending.push_back({BTC, OrderSide::kBuy, 1, 90.0, Purpose::kEntry, 0,
                       {.side = Side::kLong, .engine = EntryEngine::kTrend}});
  state_of(e).pending.push_back({"ETH/USD", OrderSide::kBuy, 1, 90.0, Purpose::kGridBuy, 0, {.level = 0}});
  // Forgets the lines of the laying and the two fills, so the final check sees just what the halt
  // logs.
  state_of(e).events.clear();
  e.step(BTC, 1);  // 87 < 92 x 0.95 = 87.4
  EXPECT_TRUE(state_of(e).grid_state.at(BTC).stopped);
  ASSERT_EQ(state_of(e).pending.size(), 3u);  // the other pair's order stays; one exit per position
  EXPECT_EQ(state_of(e).pending[0].pair, "ETH/USD");
  for (int k = 1; k <= 2; ++k) {
    EXPECT_EQ(state_of(e).pending[k].purpose, Purpose::kExit);
    EXPECT_EQ(state_of(e).pending[k].side, OrderSide::kSell);
    // No price means a market order: the inventory is to be sold wherever the price stands, not at
    // a rung it may never reach again.
    EXPECT_FALSE(state_of(e).pending[k].price);
    EXPECT_EQ(state_of(e).pending[k].meta.reason, "grid stop");
    EXPECT_EQ(state_of(e).pending[k].meta.pos_id, state_of(e).positions[k - 1].id);
  }
  // The exits are still unfilled on these bars. A halt that ran again at 80 would queue them
  // twice, and one that lapsed at 100 would lay a new ladder.
  e.step(BTC, 2);
  e.step(BTC, 3);
  EXPECT_EQ(messages(e), (std::vector<std::string>{
                             "GRID STOP BTC/USD: price 87.00 under range — selling inventory, "
                             "grid halted"}));
  EXPECT_EQ(state_of(e).pending.size(), 3u);
}

TEST(Grid, HaltExitsFillOnTheNextBar) {
  CandleMap m;
  m[BTC] = closes({100, 87, 87});
  testing::EngineRig<SimBroker> rig(grid_cfg(), std::move(m));
  Engine& e = *rig.engine;
  // Bar 1 trades at 87, under the six buying rungs, so all six fill before the halt looks at the
  // close and queues their exits; bar 2 fills those.
  rig.steps(BTC, 0, 2);  // every rung bought on the way down, then sold at market
  ASSERT_EQ(state_of(e).trades.size(), 6u);
  for (const Trade& t : state_of(e).trades) EXPECT_EQ(t.reason, "grid stop");
  EXPECT_TRUE(state_of(e).positions.empty());
  EXPECT_TRUE(state_of(e).pending.empty());
}

// ---- fills whose ladder no longer stands ----

// A grid buy of the ladder laid at close 100 (rung 3), filled after its ladder was changed
// as given.
struct OffLadderCase {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*change)(Engine&);
  bool buy_on_ladder;  // its sell goes to the standing ladder's next rung
};

// A filled buy must be booked whatever became of its ladder. The sell goes to the next rung only
// if the order still matches the standing ladder in rung and size; otherwise it is priced from the
// fill and the step saved with the order.
TEST(Grid, FillOffItsLadderIsBookedWithASellOneStepUpAndNoReArm) {
  OffLadderCase cases[] = {
      {"ladder standing", [](Engine&) {}, true},
      {"ladder gone", [](Engine& e) { state_of(e).grid_state.clear(); }, false},
      {"ladder halted", [](Engine& e) { state_of(e).grid_state.at(BTC).stopped = true; }, false},
      {"ladder moved (other rungs)",
       [](Engine& e) {
         GridLadder& g = state_of(e).grid_state.at(BTC);
         // Scaling the rungs and both ends alike keeps the step but moves rung 3 from 96.53 to
         // about 115.84, so only the price tells that the order is not this ladder's.
         for (double& l : g.levels) l *= 1.2;
         g.low *= 1.2;
         g.high *= 1.2;
       },
       false},
      {"ladder moved (same rungs, other size)",
       [](Engine& e) { state_of(e).grid_state.at(BTC).qty_per_level = 3; }, false},
      {"ladder with fewer rungs", [](Engine& e) { state_of(e).grid_state.at(BTC).levels.resize(3); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rig = btc_rig(grid_cfg(), closes({100, 100, 100}));
    Engine& e = *rig.engine;
    e.step(BTC, 0);
    const GridLadder before = state_of(e).grid_state.at(BTC);
    // Neighbouring rungs have the same ratio all along the ladder, so the lowest two give the
    // step.
    const double step = before.levels[1] / before.levels[0] - 1;
    PendingOrder buy = take(e, Purpose::kGridBuy, 3);
    // Empties the queue so that whatever is in it later came from the fill under test.
    state_of(e).pending.clear();
    c.change(e);
    // Deliberately not the rung price of 96.53, so the two ways of pricing the sell differ: 98.09
    // from the next rung, or 96 x 1.01616, about 97.55, from the fill.
    const double fill = 96.0;
    ASSERT_NO_THROW(e.on_fill(buy, fill, true, 1));
    ASSERT_EQ(state_of(e).positions.size(), 1u);
    EXPECT_EQ(state_of(e).positions[0].qty, 2.5);
    ASSERT_EQ(state_of(e).pending.size(), 1u);
    // A copy, since the queue is cleared before this order is filled.
    const PendingOrder sell = state_of(e).pending[0];
    EXPECT_EQ(sell.purpose, Purpose::kGridSell);
    if (c.buy_on_ladder) {
      EXPECT_EQ(sell.price, before.levels[4]);
    } else {
      EXPECT_NEAR(*sell.price, fill * (1 + step), 1e-9);
    }
    state_of(e).pending.clear();
    ASSERT_NO_THROW(e.on_fill(sell, *sell.price, true, 2));
    EXPECT_TRUE(state_of(e).positions.empty());
    EXPECT_EQ(state_of(e).trades.size(), 1u);
    // Only the standing ladder takes its rung back.
    EXPECT_EQ(state_of(e).pending.size(), c.buy_on_ladder ? 1u : 0u);
  }
}

TEST(Grid, FillWithAnOddRungIsStillBooked) {
  // The levels are picked to break a careless lookup of the next rung: adding one to the largest
  // integer overflows, -1 lies under the ladder, 10 is the top rung with nothing above it, and
  // text or a fraction is no rung number at all.
  for (Json level : {Json(std::numeric_limits<int64_t>::max()), Json(-1), Json(10), Json("3"),
                     Json(2.5)}) {
    SCOPED_TRACE(level.dump());
    auto rig = btc_rig(grid_cfg(), closes({100}));
    Engine& e = *rig.engine;
    e.step(BTC, 0);
    state_of(e).pending.clear();
    PendingOrder buy{BTC, OrderSide::kBuy, 1, 95.0, Purpose::kGridBuy, 0,
                     order_meta_from_json({{"level", level}, {"step", 0.02}})};
    ASSERT_NO_THROW(e.on_fill(buy, 95, true, 0));
    ASSERT_EQ(state_of(e).pending.size(), 1u);
    // The sell falls back to the saved step: 95 x 1.02 = 96.90.
    EXPECT_NEAR(*state_of(e).pending[0].price, 96.9, 1e-9);
    // The sell carries the same odd level, but its position id is good, so it must close the
    // position and still place no buy.
    PendingOrder sell{BTC, OrderSide::kSell, 1, 96.9, Purpose::kGridSell, 0,
                      order_meta_from_json({{"level", level}, {"pos_id", state_of(e).positions.at(0).id}})};
    state_of(e).pending.clear();
    ASSERT_NO_THROW(e.on_fill(sell, 97, true, 0));
    EXPECT_TRUE(state_of(e).positions.empty());
    EXPECT_TRUE(state_of(e).pending.empty());
  }
}

TEST(Grid, SellOfAnOldLadderDoesNotReArmTheNewOne) {
  // A fixed range laid again at another close: the same rungs, another quantity per rung.
  auto rig = btc_rig(grid_cfg({{"grid_low", 90.0}, {"grid_high", 110.0}, {"grid_follow_up", true}}),
                      closes({100, 115, 100}));
  Engine& e = *rig.engine;
  e.step(BTC, 0);
  e.on_fill(take(e, Purpose::kGridBuy, 2), 94.2, true, 0);
  // Taken out before the ladder moves, as an order whose fill arrives late would be.
  PendingOrder old_sell = take(e, Purpose::kGridSell, 2);
  state_of(e).positions.clear();
  e.step(BTC, 1);  // moves: every rung buys again, at 115's quantity
  const std::size_t buys = state_of(e).pending.size();
  // All eleven rungs lie under 115, yet only ten buy: the top rung has no rung above it to sell
  // at.
  ASSERT_EQ(buys, 10u);
  // The rung's price alone would match, so the quantity has to tell the two ladders apart. The
  // direct call shows the refusal itself, and the fill after it shows that the queue stays as it
  // was.
  EXPECT_FALSE(e.rearm_grid_rung(old_sell, 2));
  e.on_fill(old_sell, *old_sell.price, true, 2);
  EXPECT_EQ(state_of(e).pending.size(), buys);
}

TEST(Grid, OrderWithoutItsStepTakesTheStepOfALadderLaidNow) {
  auto rig = btc_rig(grid_cfg(), closes({100}));
  Engine& e = *rig.engine;
  // An order restored from before the step was kept with it, on a pair without a ladder.
  PendingOrder buy{BTC, OrderSide::kBuy, 1, 95.0, Purpose::kGridBuy, 0, {.level = 2}};
  // No step has been made yet, so there is no ladder to look at. The engine works out what one
  // would be at the close of 100, 92 to 108, and sells at 95 x 1.01616, about 96.54.
  e.on_fill(buy, 95, true, 0);
  ASSERT_EQ(state_of(e).pending.size(), 1u);
  EXPECT_NEAR(*state_of(e).pending[0].price, 95 * std::pow(108.0 / 92.0, 0.1), 1e-9);
}

// A fixed range does not follow the price, so at 115 the ladder stays below the close for good.
// Without a check for an identical result it would be torn down and laid again on each bar, with
// two new log lines every time.
TEST(Grid, IdenticalLadderAboveAFixedRangeIsKept) {
  auto cfg = grid_cfg({{"grid_low", 90.0},
                       {"grid_high", 110.0},
                       {"grid_follow_up", true},
                       {"grid_capital_usd", 1000.0}});
  auto rig = btc_rig(cfg, closes({100, 115, 115, 115, 116}));
  Engine& e = *rig.engine;
  e.step(BTC, 0);
  e.step(BTC, 1);  // moves: laid again on the same range, every rung buying
  // A full copy of the orders. The comparison takes in the placing bar, so a ladder laid again
  // with equal prices and sizes would still be noticed.
  const auto laid = state_of(e).pending;
  ASSERT_EQ(laid.size(), 10u);
  const std::size_t lines = state_of(e).events.size();
  e.step(BTC, 2);  // would lay the very same ladder with the very same buys
  EXPECT_EQ(state_of(e).pending, laid);
  EXPECT_EQ(state_of(e).events.size(), lines);

  e.step(BTC, 3);
  EXPECT_EQ(state_of(e).pending, laid);
  e.step(BTC, 4);  // another close: another quantity per rung, so laid again
  // Two lines for the move: the notice checked below and the description of the new ladder.
  ASSERT_EQ(state_of(e).events.size(), lines + 2);
  EXPECT_EQ(testing::msg_of(state_of(e).events[lines]),
            "GRID BTC/USD: price 116.00 is above the range — moving the ladder up");
  EXPECT_EQ(state_of(e).pending.size(), 10u);
  EXPECT_EQ(state_of(e).pending[0].placed_bar, 4);
}

TEST(Grid, KeptOnlyWithTheSameBuysAndWhileNotPaused) {
  auto cfg = grid_cfg({{"grid_low", 90.0},
                       {"grid_high", 110.0},
                       {"grid_follow_up", true},
                       {"grid_capital_usd", 1000.0}});
  {
    SCOPED_TRACE("a rung's buy missing");
    auto rig = btc_rig(cfg, closes({100, 115, 115}));
    rig.steps(BTC, 0, 1);
    // Ladder and close are unchanged, so only a look at the resting buys themselves can tell that
    // one of the ten is gone.
    state_of(*rig.engine).pending.pop_back();
    rig.engine->step(BTC, 2);
    EXPECT_EQ(state_of(*rig.engine).pending.size(), 10u);
    // Order 0 was not the missing one, yet it carries the new bar: the whole set is replaced, not
    // just the gap filled.
    EXPECT_EQ(state_of(*rig.engine).pending[0].placed_bar, 2);
  }
  {
    SCOPED_TRACE("paused: torn down and not laid again");
    auto rig = btc_rig(cfg, closes({100, 115, 115}));
    rig.steps(BTC, 0, 1);
    // Nothing but the pause differs from a bar on which the ladder would be kept. Keeping it would
    // leave buys resting while the engine must not open positions.
    state_of(*rig.engine).paused_reason = std::string(USER_PAUSE);
    rig.engine->step(BTC, 2);
    EXPECT_TRUE(state_of(*rig.engine).pending.empty());
    EXPECT_TRUE(state_of(*rig.engine).grid_state.empty());
  }
}

// An end that is set replaces the automatic one, and the result is checked afterwards: a bottom of
// 110 meets the automatic top of 108. A bottom at or under zero is refused too, as no ratio of
// rungs can start there; a range of 1.5 gives 100 x (1 - 1.5) = -50.
TEST(Grid, RangeWithoutRoomLaysNothingAndSaysSoOnce) {
  struct Case {
    const char* what;
    Json set;  // laid over a checked record, as a restored record may hold anything
    const char* line;
  } cases[] = {
      {"fixed bottom over the automatic top",
       {{"grid_low", 110.0}},
       "GRID BTC/USD: range 110.00–108.00 has its bottom at or above its top — no ladder laid"},
      {"fixed top under the automatic bottom",
       {{"grid_high", 90.0}},
       "GRID BTC/USD: range 92.00–90.00 has its bottom at or above its top — no ladder laid"},
      {"automatic bottom under zero",
       {{"grid_auto_range_pct", 1.5}},
       "GRID BTC/USD: range -50.00–250.00 starts at or under zero — no ladder laid"},
      {"negative bottom",
       {{"grid_low", -5.0}},
       "GRID BTC/USD: range -5.00–108.00 starts at or under zero — no ladder laid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json cfg = grid_cfg();
    // Written in after grid_cfg() has built the record, so these values reach the engine as they
    // stand.
    for (auto it = c.set.begin(); it != c.set.end(); ++it) cfg[it.key()] = it.value();
    auto rig = btc_rig(cfg, closes({100, 100, 100}));
    // Three bars with the same bad range, but one line expected, so the message must not be
    // repeated while the reason stays the same.
    rig.steps(BTC, 0, 2);
    EXPECT_EQ(messages(*rig.engine), std::vector<std::string>{c.line});
    EXPECT_TRUE(state_of(*rig.engine).grid_state.empty());
    EXPECT_TRUE(state_of(*rig.engine).pending.empty());
  }
}

TEST(Grid, RungCountFromAnUncheckedRecordIsRefusedWhereTheLadderIsLaid) {
  // No steps, a negative number, a fraction and a count far too large to lay: each must be refused
  // before any rung is made.
  for (double n : {0.0, -3.0, 2.5, 1e9}) {
    SCOPED_TRACE(n);
    Json cfg = grid_cfg();
    cfg["grid_levels"] = n;
    auto rig = btc_rig(cfg, closes({100}));
    // The throw leaves no half-laid ladder or order behind, as the two checks after it show.
    EXPECT_THROW(rig.engine->step(BTC, 0), ValueError);
    EXPECT_TRUE(state_of(*rig.engine).grid_state.empty());
    EXPECT_TRUE(state_of(*rig.engine).pending.empty());
    // A fill never fails, even with no step to place its sell by.
    PendingOrder buy{BTC, OrderSide::kBuy, 1, 95.0, Purpose::kGridBuy, 0, {.level = 2}};
    // The order has no step and the bad rung count allows none to be worked out. The position is
    // booked all the same, and the log says that it has no sell.
    EXPECT_NO_THROW(rig.engine->on_fill(buy, 95, true, 0));
    EXPECT_EQ(state_of(*rig.engine).positions.size(), 1u);
    EXPECT_EQ(testing::msg_of(state_of(*rig.engine).events.back()),
              "GRID BTC/USD: no sell for the buy filled @ 95.00 — its ladder step is unknown");
  }
}

TEST(Grid, NotLaidWhilePaused) {
  auto rig = btc_rig(grid_cfg(), closes({100}));
  // Any pause text holds the ladder back, not just the user's own pause. Nothing is logged either,
  // unlike a refused signal.
  state_of(*rig.engine).paused_reason = "2 losing trades in a row";
  rig.engine->step(BTC, 0);
  EXPECT_TRUE(state_of(*rig.engine).grid_state.empty());
  EXPECT_TRUE(state_of(*rig.engine).events.empty());
}

}  // namespace
}  // namespace qm
