/*
 * Checks the engine's sizing, first stop, trailing stop and intrabar exits by calling those
 * methods directly on a small engine with one candle and scripted signals. Each case builds a
 * fresh Rig, sometimes plants state through state_of, makes the call and reads back the position,
 * the trades or the broker's fees. Prices and quantities are compared exactly with EXPECT_EQ, so
 * even reordering the arithmetic in the engine can fail a test in the last bit. Expected values
 * rest on the fixture's default settings wherever a case overrides nothing.
 */
#include <gtest/gtest.h>

#include "engine/core/engine.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::bar;
using testing::engine_cfg;
using testing::flat;
using testing::T0;

// The engine is declared after the candles and the broker, so it is destroyed before them. The
// candle is put in place before the engine is built.
struct Rig {
  explicit Rig(const Json& overrides = Json::object(), double cash = 10000)
      : broker(engine_cfg(overrides), cash) {
    candles["BTC/USD"] = {flat(T0, 100)};
    engine = std::make_unique<Engine>(engine_cfg(overrides), broker, candles,
                                      testing::scripted_factory());
    sig = &testing::script(*engine, "BTC/USD");
  }
  // Opens one unit, so a closing fee is simply the exit price times the fee rate. The reference
  // holds only until positions are added or removed.
  Position& open(double entry, std::optional<double> stop, std::optional<double> tp,
                 Side side = Side::kLong, EntryEngine engine_name = EntryEngine::kTrend) {
    return engine->open_position("BTC/USD", side, engine_name, 1, entry, T0, 0, stop, tp);
  }
  CandleMap candles;
  SimBroker broker;
  std::unique_ptr<Engine> engine;
  testing::ScriptedSignals* sig = nullptr;
};

// Every case sizes at price 100 with equity 10000; cash is separate and matters just for the cash
// cap. The first case risks 100 over a stop distance of 4, giving 25. With the stop at 99.99 the
// risk term asks for 10000 units, the equity cap cuts that to 100 and the exposure room of 6000 to
// 60.
TEST(Sizing, SizeForByModeAndCaps) {
  struct Case {
    const char* what;
    Json cfg;
    double cash;
    double held;  // entry value already open
    std::optional<double> stop;
    double expect;
  } cases[] = {
      {"risk", {}, 10000, 0, 96.0, 25.0},
      {"risk without stop uses the share", {}, 10000, 0, std::nullopt, 10.0},
      {"risk with stop at the price", {}, 10000, 0, 100.0, 10.0},
      {"risk capped by the exposure room", {}, 10000, 0, 99.99, 60.0},
      {"risk capped by the whole equity",
       {{"max_exposure_pct", 1.0}, {"risk_per_trade_pct", 0.05}}, 100000, 0, 99.9, 100.0},
      {"fixed share", {{"sizing_mode", "fixed_pct"}}, 10000, 0, 96.0, 10.0},
      {"fixed amount", {{"sizing_mode", "fixed_usd"}}, 10000, 0, 96.0, 1.0},
      {"fixed amount is margin",
       {{"sizing_mode", "fixed_usd"}, {"market_mode", "futures"}, {"leverage", 2.0}}, 10000, 0,
       96.0, 2.0},
      {"room used up", {}, 10000, 6000, 96.0, 0.0},
      {"room partly used", {}, 10000, 5000, 96.0, 10.0},
      {"cash cap", {}, 500, 0, 96.0, 500.0 * 1.0 / 100 * 0.999},
      {"under the minimum order", {{"sizing_mode", "fixed_usd"}, {"position_usd", 4.99}}, 10000,
       0, 96.0, 0.0},
      {"at the minimum order", {{"sizing_mode", "fixed_usd"}, {"position_usd", 5.0}}, 10000, 0,
       96.0, 0.05},
  };
  for (const Case& c : cases) {
    Rig rig(c.cfg, c.cash);
    // The position is planted straight into the engine's state, which leaves the broker's cash
    // alone, so only the exposure room shrinks. Holding 5000 leaves room for 1000, or 10 units,
    // below the 25 that the risk asks for.
    if (c.held > 0) {
      state_of(*rig.engine).positions.push_back(Position{});
      state_of(*rig.engine).positions.back().qty = c.held / 100;
      state_of(*rig.engine).positions.back().entry = 100;
    }
    EXPECT_EQ(rig.engine->size_for(100, c.stop, 10000), c.expect) << c.what;
  }
}

// The default multiplier turns an ATR of 2 into a distance of 5, hence 95 for a long and 105 for a
// short.
TEST(Sizing, InitialStop) {
  Rig fixed(Json{{"sl_mode", "fixed"}});
  EXPECT_EQ(fixed.engine->initial_stop("BTC/USD", 0, 100, Side::kLong), 100 - 100 * 0.035);
  EXPECT_EQ(fixed.engine->initial_stop("BTC/USD", 0, 100, Side::kShort), 100 + 100 * 0.035);
  Rig off(Json{{"sl_mode", "off"}});
  EXPECT_FALSE(off.engine->initial_stop("BTC/USD", 0, 100, Side::kLong));
  Rig atr;
  EXPECT_FALSE(atr.engine->initial_stop("BTC/USD", 0, 100, Side::kLong));  // warm-up
  // Changes the signals the engine already holds, so the same rig now finds an ATR at bar 0.
  atr.sig->atr[0] = 2.0;
  EXPECT_EQ(atr.engine->initial_stop("BTC/USD", 0, 100, Side::kLong), 95.0);
  EXPECT_EQ(atr.engine->initial_stop("BTC/USD", 0, 100, Side::kShort), 105.0);
}

// Slippage in these cases is 0.05% against the closing side. A long with its stop at 96 and a bar
// opening at 95 fills at 95 * 0.9995 = 94.9525. In the trail case the high of 103 puts the stop at
// 101.97, the low of 101.9 hits it, and slippage gives 101.919015.
TEST(Sizing, IntrabarStopAndTakeProfit) {
  const Json trail = {{"trail_enabled", true}};
  // Without realistic fills a target is filled unslipped at the maker rate; stops slip either way.
  const Json classic = {{"sim_realistic_fills", false}};
  struct Case {
    const char* what;
    Json cfg;
    Side side;
    std::optional<double> stop, tp;
    Candle bar;  // t, o, h, l, c
    std::optional<double> expect_price;
    const char* expect_reason;
    bool expect_maker;
  } cases[] = {
      {"gap under the stop", {}, Side::kLong, 96.0, std::nullopt, bar(T0, 95, 96, 94, 95), 94.9525,
       "stop", false},
      {"stop and target in one bar", {}, Side::kLong, 96.0, 110.0, bar(T0, 100, 111, 95, 100),
       95.952, "stop", false},
      {"trail arms and hits", trail, Side::kLong, std::nullopt, std::nullopt,
       bar(T0, 102, 103, 101.9, 102), 101.919015, "trail", false},
      {"target gap, classic", classic, Side::kLong, std::nullopt, 110.0,
       bar(T0, 112, 113, 111, 112), 112.0, "take profit", true},
      {"target gap, realistic", {}, Side::kLong, std::nullopt, 110.0, bar(T0, 112, 113, 111, 112),
       111.944, "take profit", false},
      {"target touch, classic", classic, Side::kLong, 90.0, 110.0, bar(T0, 105, 110, 104, 108),
       110.0, "take profit", true},
      {"short stop gap", {}, Side::kShort, 104.0, std::nullopt, bar(T0, 105, 106, 103, 105),
       105.0525, "stop", false},
      {"short target", classic, Side::kShort, 110.0, 90.0, bar(T0, 95, 96, 89, 95), 90.0,
       "take profit", true},
      {"no touch", {}, Side::kLong, 96.0, 110.0, bar(T0, 100, 109.9, 96.1, 100), std::nullopt, "",
       false},
  };
  for (const Case& c : cases) {
    Rig rig(c.cfg);
    Position& p = rig.open(100, c.stop, c.tp, c.side);
    // Taken after the opening, so the difference below holds the closing fee alone.
    double fees = rig.broker.fees_paid;
    // The close removes the position, so p must not be used after this call.
    rig.engine->check_exits_intrabar(p, c.bar, 0);
    if (!c.expect_price) {
      EXPECT_TRUE(state_of(*rig.engine).trades.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(state_of(*rig.engine).trades.size(), 1u) << c.what;
    const Trade& t = state_of(*rig.engine).trades[0];
    EXPECT_EQ(t.exit, *c.expect_price) << c.what;
    EXPECT_EQ(t.reason, c.expect_reason) << c.what;
    double rate = c.expect_maker ? 0.004 : 0.008;
    EXPECT_EQ(rig.broker.fees_paid - fees, t.exit * rate) << c.what;
    EXPECT_TRUE(state_of(*rig.engine).positions.empty()) << c.what;
    // Both stop and trail exits leave a stop-out mark for the pair; a target exit leaves none.
    EXPECT_EQ(state_of(*rig.engine).last_stop_out.count("BTC/USD"), t.reason == "take profit" ? 0u : 1u)
        << c.what;
  }
}

// Ending the cycle marks the bar index passed in, here 7, and drops the pair's own safety orders.
// The other pair's safety order and the exit order stay, in their old order.
TEST(Sizing, DcaTargetEndsTheCycle) {
  Rig rig;
  Position& p = rig.open(100, std::nullopt, 103.0, Side::kLong, EntryEngine::kDca);
  auto order = [](const char* pair, Purpose purpose) {
    return PendingOrder{pair, OrderSide::kBuy, 1, 90.0, purpose, 0, {.pos_id = 1}};
  };
  state_of(*rig.engine).pending = {order("BTC/USD", Purpose::kDcaSafety), order("ETH/USD", Purpose::kDcaSafety),
                         order("BTC/USD", Purpose::kExit)};
  rig.engine->check_exits_intrabar(p, bar(T0, 101, 104, 100, 102), 7);
  ASSERT_EQ(state_of(*rig.engine).trades.size(), 1u);
  EXPECT_EQ(state_of(*rig.engine).trades[0].reason, "dca tp");
  EXPECT_EQ(state_of(*rig.engine).dca_cycle_done.at("BTC/USD"), 7);
  ASSERT_EQ(state_of(*rig.engine).pending.size(), 2u);
  EXPECT_EQ(state_of(*rig.engine).pending[0].pair, "ETH/USD");
  EXPECT_EQ(state_of(*rig.engine).pending[1].purpose, Purpose::kExit);
}

TEST(Sizing, TrailRatchetsOneWay) {
  // With an arming distance of 0, a high equal to the entry is enough to arm.
  Rig rig({{"trail_enabled", true}, {"trail_arm_pct", 0.0}});
  Engine& e = *rig.engine;
  Position& lng = rig.open(100, 90.0, std::nullopt);
  e.update_trail(lng, 100, 99);  // arm 0: armed on the first update
  EXPECT_TRUE(lng.trail_armed);
  EXPECT_EQ(lng.stop, 99.0);
  e.update_trail(lng, 98, 97);  // the stop never falls
  EXPECT_EQ(lng.stop, 99.0);
  EXPECT_EQ(lng.high_water, 100.0);

  Position& sht = rig.open(100, std::nullopt, std::nullopt, Side::kShort);
  sht.high_water = 0;  // restored without one: the first low becomes it
  // The low of 97 becomes the water mark, which arms the trail and sets the stop 1% above it, at
  // 97.97.
  e.update_trail(sht, 101, 97);
  EXPECT_EQ(sht.high_water, 97.0);
  EXPECT_EQ(sht.stop, 97 * (1 + 0.01));
  // A higher low leaves the mark at 97, so the stop stays and trail_moved keeps its earlier value.
  e.update_trail(sht, 102, 98);
  EXPECT_EQ(sht.stop, 97 * (1 + 0.01));
  EXPECT_TRUE(sht.trail_moved);

  // The copy is already armed, so the grid test alone keeps the stop empty on a bar this wide.
  Position grid = sht;  // (lng may have moved when sht opened)
  grid.engine = EntryEngine::kGrid;
  grid.stop.reset();
  e.update_trail(grid, 200, 50);
  EXPECT_FALSE(grid.stop);

  // With trailing off, even the water mark stays at the entry.
  Rig off;
  Position& p = off.open(100, 90.0, std::nullopt);
  off.engine->update_trail(p, 150, 140);
  EXPECT_EQ(p.high_water, 100.0);
  EXPECT_EQ(p.stop, 90.0);
}

}  // namespace
}  // namespace qm
