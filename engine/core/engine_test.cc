#include "engine/core/engine.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "common/clock.h"
#include "engine/core/errors.h"
#include "engine/core/synthetic.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::bar;
using testing::engine_cfg;
using testing::flat;
using testing::flats;
using testing::H4;
using testing::msg_of;
using testing::script;
using testing::ScriptedSignals;
using testing::T0;

// An engine over BTC/USD (and ETH/USD when given candles) with scripted signals.
template <typename B = SimBroker>
struct Rig {
  explicit Rig(const Json& overrides = Json::object(), double cash = 10000, Candles btc = {},
               Candles eth = {}, bool with_eth = false)
      : broker(engine_cfg(overrides), cash) {
    candles["BTC/USD"] = std::move(btc);
    if (with_eth || !eth.empty()) candles["ETH/USD"] = std::move(eth);
    engine = std::make_unique<Engine>(engine_cfg(overrides), broker, candles,
                                      testing::scripted_factory());
    btc_sig = &script(*engine, "BTC/USD");
    if (candles.count("ETH/USD")) eth_sig = &script(*engine, "ETH/USD");
  }
  std::vector<std::string> messages() const { return testing::messages(*engine); }
  CandleMap candles;
  B broker;
  std::unique_ptr<Engine> engine;
  ScriptedSignals* btc_sig = nullptr;
  ScriptedSignals* eth_sig = nullptr;
};

TEST(Engine, UnfilledLimitEntryTimesOut) {
  Candles cs = flats(11, 100);
  for (int k = 11; k <= 13; ++k) cs.push_back(bar(T0 + k * H4, 101, 102, 101, 101));
  Rig<testing::CountingBroker> rig({{"limit_timeout_bars", 2}}, 10000, cs);
  rig.btc_sig->entries[10] = Side::kLong;
  rig.engine->step("BTC/USD", 10);
  ASSERT_EQ(state_of(*rig.engine).pending.size(), 1u);
  EXPECT_EQ(state_of(*rig.engine).pending[0].price, 100.0);
  rig.engine->step("BTC/USD", 11);
  rig.engine->step("BTC/USD", 12);
  EXPECT_EQ(rig.broker.tries, 2);
  rig.engine->step("BTC/USD", 13);
  EXPECT_EQ(rig.broker.tries, 2);
  EXPECT_TRUE(state_of(*rig.engine).pending.empty());
  EXPECT_EQ(state_of(*rig.engine).events.back(),
            "2026-01-03 04:00 CANCEL entry buy BTC/USD @ 100.0 (timed out)");
}

TEST(Engine, ReversalFillsTheExitBeforeTheEntry) {
  Rig rig({{"order_type", "market"}, {"sl_mode", "off"}, {"taker_fee_pct", 0.0},
           {"slippage_bps", 0.0}},
          10000, {flat(T0, 100), flat(T0 + H4, 100), flat(T0 + 2 * H4, 110), flat(T0 + 3 * H4, 120)});
  rig.btc_sig->entries[0] = Side::kLong;
  rig.btc_sig->entries[2] = Side::kLong;
  rig.btc_sig->exits[2] = true;
  for (int i = 0; i < 4; ++i) rig.engine->step("BTC/USD", i);
  EXPECT_EQ(rig.messages(),
            (std::vector<std::string>{
                "OPEN long BTC/USD qty=10.000000 @ 100.00 stop=None tp=None [trend]",
                "CLOSE long BTC/USD qty=10.000000 @ 120.00 pnl=+200.00 (signal)",
                "OPEN long BTC/USD qty=9.181818 @ 120.00 stop=None tp=None [trend]"}));
  ASSERT_EQ(state_of(*rig.engine).positions.size(), 1u);
  EXPECT_EQ(state_of(*rig.engine).positions[0].id, 2);
  EXPECT_EQ(state_of(*rig.engine).trades_today, 2);
}

TEST(Engine, EquityCurveHasAPointPerPairAndTime) {
  Rig both({}, 10000, flats(3, 100), flats(3, 50));
  both.engine->run();
  ASSERT_EQ(state_of(*both.engine).equity_curve.size(), 6u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(state_of(*both.engine).equity_curve[2 * k].first, T0 + k * H4);
    EXPECT_EQ(state_of(*both.engine).equity_curve[2 * k + 1].first, T0 + k * H4);
  }

  // A pair whose history starts later is skipped at the early times.
  Rig late({}, 10000, flats(3, 100), flats(1, 50, T0 + 2 * H4));
  std::vector<int64_t> bars;
  late.engine->run([&](int64_t t) { bars.push_back(t); });
  EXPECT_EQ(bars, (std::vector<int64_t>{T0, T0 + H4, T0 + 2 * H4}));
  ASSERT_EQ(state_of(*late.engine).equity_curve.size(), 4u);
  EXPECT_EQ(state_of(*late.engine).equity_curve[3].first, T0 + 2 * H4);

  // A candle out of time order is found wherever it is, in either pair's list; the steps
  // stop before it.
  struct Unsorted {
    Candles btc, eth;
    std::string pair;
    std::size_t stepped;  // equity points before the error
  };
  for (const Unsorted& c :
       {Unsorted{{flat(T0 + H4, 1), flat(T0, 1)}, {}, "BTC/USD", 1},
        Unsorted{flats(3, 1), {flat(T0, 5), flat(T0 + H4, 5), flat(T0 + H4, 5)}, "ETH/USD", 4},
        Unsorted{{flat(T0, 1), flat(T0 + 2 * H4, 1), flat(T0 + H4, 1)}, flats(3, 5), "BTC/USD",
                 4}}) {
    Rig unsorted({}, 10000, c.btc, c.eth);
    try {
      unsorted.engine->run();
      ADD_FAILURE() << c.pair;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "candles of " + c.pair + " are not in strictly rising time order");
    }
    EXPECT_EQ(state_of(*unsorted.engine).equity_curve.size(), c.stepped) << c.pair;
  }
}

TEST(Engine, ClosingLinesAndTheLosingStreak) {
  Rig rig({{"maker_fee_pct", 0.0}, {"taker_fee_pct", 0.0}}, 10000, flats(1, 100));
  Engine& e = *rig.engine;
  state_of(e).loss_streak = 2;
  e.close_position(e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0,
                                   std::nullopt, std::nullopt),
                   100, T0, true, "signal");
  EXPECT_EQ(state_of(e).loss_streak, 0);  // a zero result is no loss
  e.close_position(e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0,
                                   96.0, 110.0),
                   99.996, T0 + H4, true, "stop");
  EXPECT_EQ(state_of(e).loss_streak, 1);
  EXPECT_EQ(state_of(e).last_loss_t.at("BTC/USD"), T0 + H4);
  EXPECT_EQ(rig.messages(),
            (std::vector<std::string>{
                "OPEN long BTC/USD qty=1.000000 @ 100.00 stop=None tp=None [trend]",
                "CLOSE long BTC/USD qty=1.000000 @ 100.00 pnl=+0.00 (signal)",
                "OPEN long BTC/USD qty=1.000000 @ 100.00 stop=96.0 tp=110.0 [trend]",
                "CLOSE long BTC/USD qty=1.000000 @ 100.00 pnl=-0.00 (stop)"}));
  EXPECT_EQ(state_of(e).events[0].substr(0, 17), "2026-01-01 00:00 ");
  EXPECT_TRUE(state_of(e).positions.empty());
}

TEST(Engine, PartialCloseChargesItsShareOfTheEntryFees) {
  Rig rig({}, 10000, flats(1, 100));
  Engine& e = *rig.engine;
  Position& p = e.open_position("BTC/USD", Side::kShort, EntryEngine::kTrend, 2, 100, T0, 2.0,
                                std::nullopt, std::nullopt);
  e.close_position(p, 90, T0, true, "signal", 1.0);
  ASSERT_EQ(state_of(e).positions.size(), 1u);
  EXPECT_EQ(state_of(e).positions[0].qty, 1.0);
  EXPECT_EQ(state_of(e).positions[0].fees, 1.0);
  const Trade& t = state_of(e).trades.back();
  EXPECT_EQ(t.fees, 90 * 0.004 + 1.0);
  EXPECT_EQ(t.pnl, 10.0 - 90 * 0.004 - 1.0);
  // Short: cash gave back the margin of the closed half plus its gross profit, less the fee.
  EXPECT_DOUBLE_EQ(rig.broker.cash, 10000 - 200 - 2.0 + 100 + 10 - 0.36);

  // A position restored with nothing held carries all its fees to the close (no 0 / 0).
  state_of(e).positions[0].qty = 0;
  e.close_position(state_of(e).positions[0], 90, T0, true, "signal");
  EXPECT_EQ(state_of(e).trades.back().fees, 1.0);
  EXPECT_EQ(state_of(e).trades.back().pnl, -1.0);
  EXPECT_TRUE(state_of(e).positions.empty());
}

TEST(Engine, FuturesMarginAndFunding) {
  Json fut = {{"market_mode", "futures"}, {"leverage", 2.0}};
  Rig rig(fut, 10000, flats(4, 100), flats(4, 50));
  Engine& e = *rig.engine;
  e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 10, 100, T0, 0.5, std::nullopt,
                  std::nullopt);
  EXPECT_EQ(rig.broker.cash, 10000 - 500 - 0.5);
  PriceMap at_entry;
  at_entry.set("BTC/USD", 100);
  EXPECT_EQ(e.equity(at_entry), 10000 - 0.5);
  EXPECT_EQ(e.equity(PriceMap{}), 10000 - 0.5);  // no price: valued at entry
  PriceMap up;
  up.set("BTC/USD", 110);
  EXPECT_EQ(e.equity(up), 10000 - 0.5 + 100);
  e.open_position("ETH/USD", Side::kShort, EntryEngine::kTrend, 10, 50, T0, 0, std::nullopt,
                  std::nullopt);
  double cash = rig.broker.cash;

  // Charged on the first step that finds a position open, on every position of every pair,
  // then not again until eight hours of bar time have passed.
  e.step("BTC/USD", 0);
  double f = 1000 * 0.0001 - 500 * 0.0001;
  EXPECT_DOUBLE_EQ(rig.broker.cash, cash - f);
  EXPECT_DOUBLE_EQ(rig.broker.funding_paid, f);
  e.step("ETH/USD", 0);
  e.step("BTC/USD", 1);
  e.step("ETH/USD", 1);
  EXPECT_DOUBLE_EQ(rig.broker.funding_paid, f);
  e.step("BTC/USD", 2);
  EXPECT_DOUBLE_EQ(rig.broker.funding_paid, 2 * f);
  EXPECT_EQ(state_of(e).last_funding_t, T0 + 2 * H4);

  // Closing at the entry price gives back the margin less the exit fee.
  cash = rig.broker.cash;
  e.close_position(state_of(e).positions[0], 100, T0 + 2 * H4, false, "signal");
  EXPECT_DOUBLE_EQ(rig.broker.cash, cash + 500 - 0.5);
  EXPECT_TRUE(state_of(e).trades.back().pnl == -1.0);  // funding is no part of a trade
}

TEST(Engine, NegativeFundingPaysLongs) {
  Rig rig({{"market_mode", "futures"}, {"funding_rate_pct_8h", -0.001}}, 10000, flats(1, 100));
  rig.engine->open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0,
                            std::nullopt, std::nullopt);
  double cash = rig.broker.cash;
  rig.engine->step("BTC/USD", 0);
  EXPECT_DOUBLE_EQ(rig.broker.cash, cash + 0.1);
}

TEST(Engine, FundingInARunWaitsForAPositionLeftOpen) {
  // At bar 0 the only position closes at the open: the funding due then is not charged and
  // its eight hours do not start, so the ETH position opened at bar 1 pays at once.
  Rig rig({{"market_mode", "futures"}}, 10000, flats(2, 100), flats(2, 50));
  Engine& e = *rig.engine;
  e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0, {}, {});
  state_of(e).pending.push_back({"BTC/USD", OrderSide::kSell, 1, std::nullopt, Purpose::kExit, 0,
                       {.pos_id = 1, .reason = "time"}});
  rig.eth_sig->entries[0] = Side::kLong;
  e.run();
  EXPECT_EQ(state_of(e).last_funding_t, T0 + H4);
  EXPECT_GT(rig.broker.funding_paid, 0);
}

// An engine whose intrabar check sells half of every position at the bar's close.
class HalfSeller : public Engine {
 public:
  using Engine::Engine;
  void check_exits_intrabar(Position& pos, const Candle& bar, int64_t) override {
    close_position(pos, bar.c, bar.t, false, "half", pos.qty / 2);
  }
};

TEST(Engine, StepEquityCountsWhatAPartialCloseLeftOpen) {
  CandleMap cm;
  cm["BTC/USD"] = {flat(T0, 100), flat(T0 + H4, 120)};
  SimBroker broker(engine_cfg(), 10000);
  HalfSeller e(engine_cfg(), broker, cm, testing::scripted_factory());
  e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 10, 100, T0, 0, {}, {});
  e.step("BTC/USD", 1);
  ASSERT_EQ(state_of(e).positions.size(), 1u);
  EXPECT_EQ(state_of(e).positions[0].qty, 5);
  EXPECT_EQ(state_of(e).equity_curve.back().second, e.equity(e.prices_at(T0 + H4)));
}

TEST(Engine, CloseAllEndsTheTestAtTheLastClose) {
  Rig rig({}, 10000, flats(3, 100), {flat(T0, 50), flat(T0 + H4, 55)});
  Engine& e = *rig.engine;
  e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 90, T0, 0, std::nullopt,
                  std::nullopt);
  e.open_position("ETH/USD", Side::kLong, EntryEngine::kTrend, 2, 50, T0, 0, std::nullopt,
                  std::nullopt);
  state_of(e).pending.push_back({"BTC/USD", OrderSide::kBuy, 1, 80.0, Purpose::kEntry, 2,
                       {.side = Side::kLong, .engine = EntryEngine::kTrend}});
  double fees = rig.broker.fees_paid;
  e.close_all();
  ASSERT_EQ(state_of(e).trades.size(), 2u);
  EXPECT_EQ(state_of(e).trades[0].exit, 100);
  EXPECT_EQ(state_of(e).trades[0].closed_t, T0 + 2 * H4);
  EXPECT_EQ(state_of(e).trades[1].exit, 55);
  EXPECT_EQ(state_of(e).trades[1].reason, "end of test");
  EXPECT_DOUBLE_EQ(rig.broker.fees_paid - fees, (100 + 110) * 0.008);  // taker
  EXPECT_TRUE(state_of(e).positions.empty());
  EXPECT_EQ(state_of(e).pending.size(), 1u);
  EXPECT_TRUE(state_of(e).equity_curve.empty());

  Rig empty({}, 10000, flats(1, 100), {}, true);
  empty.engine->open_position("ETH/USD", Side::kLong, EntryEngine::kTrend, 1, 50, T0, 0,
                              std::nullopt, std::nullopt);
  EXPECT_THROW(empty.engine->close_all(), ValueError);
  EXPECT_EQ(state_of(*empty.engine).positions.size(), 1u);
}

TEST(Engine, PricesByTimeAcrossPairs) {
  Rig rig({}, 10000, {flat(T0, 1), flat(T0 + H4, 2), flat(T0 + 2 * H4, 3), flat(T0 + 3 * H4, 4)},
          {flat(T0 + H4, 20), flat(T0 + 3 * H4, 40)});
  Engine& e = *rig.engine;
  auto items = [](const PriceMap& m) { return m.items(); };
  using Items = std::vector<std::pair<std::string, double>>;
  EXPECT_EQ(items(e.prices_at(T0 + 2 * H4, "BTC/USD", 2)),
            (Items{{"BTC/USD", 3}, {"ETH/USD", 20}}));  // ETH by binary search
  EXPECT_EQ(items(e.prices_at(T0 + 3 * H4, "BTC/USD", 3)),
            (Items{{"BTC/USD", 4}, {"ETH/USD", 40}}));
  EXPECT_EQ(items(e.prices_at(T0 + H4, "ETH/USD", 0)), (Items{{"BTC/USD", 2}, {"ETH/USD", 20}}));
  EXPECT_EQ(items(e.prices_at(T0)), (Items{{"BTC/USD", 1}}));
  EXPECT_EQ(items(e.prices_at(T0 - 1)), Items{});
  EXPECT_EQ(items(e.prices_at(T0 + 9 * H4)), (Items{{"BTC/USD", 4}, {"ETH/USD", 40}}));
  EXPECT_THROW(e.prices_at(T0, "BTC/USD", 4), ValueError);
  EXPECT_THROW(e.prices_at(T0, "BTC/USD", -1), ValueError);
}

TEST(Engine, SecondCloseTimeExitIsNotQueued) {
  // Live, an exit can stay pending over several bars; the exit signal must not queue
  // another sale of the same coins.
  Rig<testing::NeverFillBroker> rig({}, 10000, flats(3, 100));
  Engine& e = *rig.engine;
  e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0, std::nullopt,
                  110.0);
  rig.btc_sig->exits = {{1, true}, {2, true}};
  e.step("BTC/USD", 1);
  e.step("BTC/USD", 2);
  ASSERT_EQ(state_of(e).pending.size(), 1u);
  EXPECT_EQ(state_of(e).pending[0].purpose, Purpose::kExit);
  EXPECT_EQ(text::dump(to_json(state_of(e).pending[0].meta)), R"({"pos_id":1,"reason":"signal"})");
  EXPECT_EQ(state_of(e).positions[0].bars_open, 2);
  EXPECT_FALSE(state_of(e).positions[0].tp);
}

TEST(Engine, CloseTimeExitReasons) {
  struct Case {
    const char* what;
    Json cfg;
    EntryEngine engine;
    double close;  // entry is 100
    int64_t held;  // seconds open at the step
    bool signal, out_of_session;
    const char* expect;  // nullptr: no exit
  } cases[] = {
      {"signal", {}, EntryEngine::kTrend, 100, 0, true, false, "signal"},
      {"no signal for a ladder", {}, EntryEngine::kDca, 100, 0, true, false, nullptr},
      {"time", {}, EntryEngine::kTrend, 100.9, 48 * 3600, false, false, "time"},
      {"time, too early", {}, EntryEngine::kTrend, 100, 48 * 3600 - 1, false, false, nullptr},
      {"time, up enough", {}, EntryEngine::kTrend, 101.5, 48 * 3600, false, false, nullptr},
      {"time off", {{"time_exit_hours", 0}}, EntryEngine::kTrend, 90, 480 * 3600, false, false,
       nullptr},
      {"time skips grid", {}, EntryEngine::kGrid, 90, 48 * 3600, false, false, nullptr},
      {"session end", {{"flat_at_session_end", true}}, EntryEngine::kDip, 100, 0, false, true,
       "session end"},
      {"session end off", {}, EntryEngine::kDip, 100, 0, false, true, nullptr},
      {"signal first", {{"flat_at_session_end", true}}, EntryEngine::kRules, 90, 48 * 3600, true,
       true, "signal"},
  };
  for (const Case& c : cases) {
    Rig rig(c.cfg, 10000, {flat(T0 + c.held, c.close)});
    rig.engine->open_position("BTC/USD", Side::kLong, c.engine, 1, 100, T0, 0, std::nullopt,
                              std::nullopt);
    if (c.signal) rig.btc_sig->exits[0] = true;
    if (c.out_of_session) rig.btc_sig->out_of_session[0] = true;
    rig.engine->step("BTC/USD", 0);
    if (!c.expect) {
      EXPECT_TRUE(state_of(*rig.engine).pending.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(state_of(*rig.engine).pending.size(), 1u) << c.what;
    const PendingOrder& o = state_of(*rig.engine).pending[0];
    EXPECT_EQ(o.side, OrderSide::kSell) << c.what;
    EXPECT_FALSE(o.price) << c.what;
    EXPECT_EQ(o.meta.reason, c.expect) << c.what;
  }
}

TEST(Engine, EntryFillOpensWithStopAndTargetFromTheFill) {
  Rig rig({{"sl_mode", "fixed"}, {"tp_pct", 0.1}, {"slippage_bps", 0.0}}, 10000,
          {flat(T0, 100), bar(T0 + H4, 98, 99, 97, 98)});
  rig.btc_sig->entries[0] = Side::kLong;
  rig.engine->step("BTC/USD", 0);
  const PendingOrder& o = state_of(*rig.engine).pending.at(0);
  EXPECT_EQ(o.qty, 10000 * 0.01 / (100 - (100 - 100 * 0.035)));  // sized by the stop from the signal close
  EXPECT_EQ(text::dump(to_json(o.meta)), R"({"side":"long","engine":"trend"})");
  rig.engine->step("BTC/USD", 1);
  ASSERT_EQ(state_of(*rig.engine).positions.size(), 1u);
  const Position& p = state_of(*rig.engine).positions[0];
  EXPECT_EQ(p.entry, 98);  // the bar opened under the limit: filled at the open
  EXPECT_EQ(p.stop, 98 - 98 * 0.035);
  EXPECT_EQ(p.tp, 98 * (1 + 0.1));
  EXPECT_EQ(p.opened_t, T0 + H4);
  EXPECT_EQ(p.fees, p.qty * 98 * 0.008);  // a gap is a taker fill in the realistic model

  // With ATR stops during the ATR's warm-up the position opens without a stop.
  Rig warm({{"order_type", "market"}}, 10000, flats(2, 100));
  warm.btc_sig->entries[0] = Side::kLong;
  warm.engine->step("BTC/USD", 0);
  warm.engine->step("BTC/USD", 1);
  ASSERT_EQ(state_of(*warm.engine).positions.size(), 1u);
  EXPECT_FALSE(state_of(*warm.engine).positions[0].stop);
}

TEST(Engine, EntrySkipsAndShortEntries) {
  // Nothing queued while an entry of the pair waits; the signal is not even asked.
  Rig rig({}, 10000, {flat(T0, 100), bar(T0 + H4, 101, 102, 101, 101)});
  rig.btc_sig->entries = {{0, Side::kLong}, {1, Side::kLong}};
  rig.engine->step("BTC/USD", 0);
  rig.engine->step("BTC/USD", 1);
  EXPECT_EQ(state_of(*rig.engine).pending.size(), 1u);
  EXPECT_TRUE(state_of(*rig.engine).events.empty());

  Rig full({}, 10000, flats(1, 100));
  full.engine->open_position("ETH/USD", Side::kLong, EntryEngine::kTrend, 60, 100, T0, 0,
                             std::nullopt, std::nullopt);  // the exposure cap is used up
  full.btc_sig->entries[0] = Side::kLong;
  full.engine->step("BTC/USD", 0);
  EXPECT_EQ(full.messages().back(), "skip long BTC/USD: size 0");

  Rig fut({{"market_mode", "futures"}, {"sl_mode", "off"}}, 10000,
          {flat(T0, 100), bar(T0 + H4, 101, 101, 99, 100)});
  fut.btc_sig->entries[0] = Side::kShort;
  fut.engine->step("BTC/USD", 0);
  ASSERT_EQ(state_of(*fut.engine).pending.size(), 1u);
  EXPECT_EQ(state_of(*fut.engine).pending[0].side, OrderSide::kSell);
  EXPECT_EQ(text::dump(to_json(state_of(*fut.engine).pending[0].meta)), R"({"side":"short","engine":"trend"})");
  fut.engine->step("BTC/USD", 1);  // opens above the limit: filled at the open
  ASSERT_EQ(state_of(*fut.engine).positions.size(), 1u);
  EXPECT_EQ(fut.messages().back(), "OPEN short BTC/USD qty=10.000000 @ 101.00 stop=None tp=None [trend]");
  EXPECT_EQ(state_of(*fut.engine).positions[0].high_water, 101.0);
}

TEST(Engine, ExitFillForAGonePositionBooksNothing) {
  Rig rig({}, 10000, flats(2, 100));
  Engine& e = *rig.engine;
  PendingOrder exit{"BTC/USD", OrderSide::kSell, 1, std::nullopt, Purpose::kExit, 0,
                    {.pos_id = 99, .reason = "time"}};
  double cash = rig.broker.cash;
  e.on_fill(exit, 100, false, 1);
  EXPECT_EQ(rig.broker.cash, cash);
  EXPECT_TRUE(state_of(e).trades.empty());
  EXPECT_THROW(e.on_fill(exit, 100, false, 2), ValueError);  // no bar 2
}

TEST(Engine, ExtremeRestoredValuesStepWithoutOverflow) {
  // A restored state is not validated again: far-off times and full counters must step
  // (the sanitizer build checks that no arithmetic overflows).
  constexpr int64_t LOWEST = std::numeric_limits<int64_t>::min();
  constexpr int64_t HIGHEST = std::numeric_limits<int64_t>::max();
  Rig rig({{"market_mode", "futures"}}, 10000, flats(1, 100));
  Engine& e = *rig.engine;
  e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, LOWEST, 0, std::nullopt,
                  std::nullopt);
  state_of(e).positions[0].bars_open = HIGHEST;
  state_of(e).pending.push_back({"BTC/USD", OrderSide::kBuy, 1, 1.0, Purpose::kEntry, LOWEST,
                       {.side = Side::kLong, .engine = EntryEngine::kTrend}});
  state_of(e).last_funding_t = LOWEST;
  state_of(e).last_loss_t["BTC/USD"] = LOWEST;
  state_of(e).next_id = HIGHEST;
  state_of(e).trades_today = HIGHEST;
  state_of(e).loss_streak = HIGHEST;
  rig.btc_sig->entries[0] = Side::kLong;
  e.step("BTC/USD", 0);
  EXPECT_TRUE(state_of(e).pending.size() == 1 && state_of(e).pending[0].purpose == Purpose::kExit);  // time exit
  EXPECT_EQ(state_of(e).positions[0].bars_open, HIGHEST);
  EXPECT_EQ(state_of(e).last_funding_t, T0);
}

TEST(Engine, BacktestWithPairSignalsBalancesTheLedger) {
  // A whole walk over two synthetic pairs with the real signals: once everything is closed,
  // the cash is the start plus every trade's net result, less the funding.
  FakeClock clock;
  CandleMap candles;
  for (auto [pair, seed] : {std::pair{"BTC/USD", 3}, std::pair{"ETH/USD", 5}}) {
    SyntheticOptions opts;
    opts.n = 1500;
    opts.seed = seed;
    candles[pair] = synthetic(clock, opts);
  }
  struct Case {
    const char* what;
    Json cfg;
  } cases[] = {
      {"trend, spot", {{"trend_filter", "off"}, {"trail_enabled", true}, {"tp_pct", 0.05}}},
      {"dip, market orders", {{"entry_engine", "dip"}, {"order_type", "market"}}},
      {"breakout, futures",
       {{"entry_engine", "breakout"}, {"market_mode", "futures"}, {"leverage", 3.0},
        {"trend_filter", "off"}, {"max_drawdown_pct", 0.0}}},
  };
  for (const Case& c : cases) {
    Json over = c.cfg;
    over["consecutive_loss_pause"] = 0;  // keep trading through losing runs
    Json cfg = engine_cfg(over);
    SimBroker broker(cfg, 10000);
    Engine e(cfg, broker, candles);
    e.run();
    e.close_all();
    EXPECT_GT(state_of(e).trades.size(), 10u) << c.what;
    EXPECT_TRUE(state_of(e).positions.empty()) << c.what;
    double pnl = 0, fees = 0;
    for (const Trade& t : state_of(e).trades) {
      pnl += t.pnl;
      fees += t.fees;
    }
    EXPECT_NEAR(broker.cash, 10000 + pnl - broker.funding_paid, 1e-6) << c.what;
    EXPECT_NEAR(fees, broker.fees_paid, 1e-6) << c.what;
    if (cfg["market_mode"] == "futures") {
      EXPECT_GT(broker.funding_paid, 0) << c.what;
    }
    EXPECT_EQ(state_of(e).equity_curve.size(), 3000u) << c.what;
  }
}

TEST(Engine, RunTakesTheListsOverAgainAfterEachBarsCallback) {
  // Between bar times the callback swaps the queued ETH entry for a BTC one and later drops
  // every position, all directly: the next bars work on the lists as they are then.
  Rig rig({}, 10000, flats(6, 100), flats(6, 50));
  Engine& e = *rig.engine;
  rig.eth_sig->entries[0] = Side::kLong;
  rig.eth_sig->entries[2] = Side::kLong;
  int calls = 0;
  std::size_t held_before_drop = 0;
  e.run([&](int64_t) {
    ++calls;
    if (calls == 1) {
      ASSERT_EQ(state_of(e).pending.size(), 1u);
      state_of(e).pending.clear();
      state_of(e).pending.push_back({"BTC/USD", OrderSide::kBuy, 2, std::nullopt, Purpose::kEntry, 0,
                           {.side = Side::kLong, .engine = EntryEngine::kTrend}});
    } else if (calls == 4) {
      held_before_drop = state_of(e).positions.size();
      state_of(e).positions.clear();
    }
  });
  EXPECT_EQ(held_before_drop, 2u);
  EXPECT_TRUE(state_of(e).positions.empty());
  std::vector<std::string> opens;
  for (const std::string& m : rig.messages())
    if (m.rfind("OPEN", 0) == 0) opens.push_back(m.substr(0, m.find(" stop")));
  EXPECT_EQ(opens, (std::vector<std::string>{"OPEN long BTC/USD qty=2.000000 @ 100.05",
                                             "OPEN long ETH/USD qty=19.996598 @ 50.00"}));
}

TEST(Engine, RunAndStepReadSignalsReplacedBetweenBars) {
  // The step keeps each pair's signals from bar to bar: a source replaced by the bar-time
  // callback of a run, or between two lone steps, is the one read next (the old one is
  // gone by then).
  Rig rig({{"cooldown_after_loss_min", 0}}, 10000, flats(6, 100));
  Engine& e = *rig.engine;
  e.run([&](int64_t t) {
    if (t == T0) script(e, "BTC/USD").entries[1] = Side::kLong;
  });
  std::size_t opens = 0;
  for (const std::string& m : rig.messages()) opens += m.rfind("OPEN long BTC/USD", 0) == 0;
  EXPECT_EQ(opens, 1u);
  e.close_all();
  script(e, "BTC/USD").entries[4] = Side::kLong;
  script(e, "BTC/USD");  // replaced again, without entries
  e.step("BTC/USD", 4);
  EXPECT_TRUE(state_of(e).pending.empty());
  script(e, "BTC/USD").entries[5] = Side::kLong;
  e.step("BTC/USD", 5);
  EXPECT_EQ(state_of(e).pending.size(), 1u);
}

TEST(Engine, EntryFilledOnABarOfARunMakesRoomForThatBarsSignal) {
  // The entry queued at bar 0 fills at bar 1's open; bar 1's own signal then meets the
  // gate (one position per pair), not the order that has just filled.
  Rig rig({{"max_per_pair", 1}}, 10000, flats(3, 100));
  rig.btc_sig->entries[0] = Side::kLong;
  rig.btc_sig->entries[1] = Side::kLong;
  rig.engine->run();
  const std::vector<std::string> msgs = rig.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].substr(0, 17), "OPEN long BTC/USD");
  EXPECT_EQ(msgs[1], "skip long BTC/USD: max per pair");
}

TEST(Engine, ExitFilledOnABarOfARunMakesRoomForThatBarsSignal) {
  // The position closed at bar 2's open is gone for the gates of bar 2's own signal, though
  // within run() it leaves the list only after the bar time.
  Rig rig({{"max_per_pair", 1}, {"cooldown_after_loss_min", 0}}, 10000, flats(4, 100));
  rig.btc_sig->entries = {{0, Side::kLong}, {2, Side::kLong}};
  rig.btc_sig->exits[1] = true;
  rig.engine->run();
  std::vector<std::string> heads;
  for (const std::string& m : rig.messages()) heads.push_back(m.substr(0, m.find(" qty")));
  EXPECT_EQ(heads, (std::vector<std::string>{"OPEN long BTC/USD", "CLOSE long BTC/USD",
                                             "OPEN long BTC/USD"}));
  ASSERT_EQ(state_of(*rig.engine).positions.size(), 1u);
  EXPECT_EQ(state_of(*rig.engine).positions[0].id, 2);
}

// A broker whose ETH/USD orders fail, as an exchange error would in the middle of a run.
class EthFailsBroker : public SimBroker {
 public:
  using SimBroker::SimBroker;
  std::optional<Fill> try_fill(const PendingOrder& o, const Candle& b) override {
    if (o.pair == "ETH/USD") throw std::runtime_error("ETH/USD is down");
    return SimBroker::try_fill(o, b);
  }
};

TEST(Engine, RunHandsOverItsPositionsWithoutTheClosedOnes) {
  // Three positions; two exits for the first fill at bar 0, where one position closed out
  // of three stays in the list within the bar time. The callback after it, and the caller
  // after an error later in that bar time, see only the open two; the second exit finds
  // nothing to close.
  auto setup = [](Engine& e) {
    e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0, {}, {});
    e.open_position("BTC/USD", Side::kLong, EntryEngine::kTrend, 1, 100, T0, 0, {}, {});
    e.open_position("ETH/USD", Side::kLong, EntryEngine::kTrend, 1, 50, T0, 0, {}, {});
    for (int n = 0; n < 2; ++n)
      state_of(e).pending.push_back({"BTC/USD", OrderSide::kSell, 1, std::nullopt, Purpose::kExit, 0,
                           {.pos_id = 1, .reason = "time"}});
  };
  auto ids = [](const Engine& e) {
    std::vector<int64_t> out;
    for (const Position& p : e.positions()) out.push_back(p.id);
    return out;
  };
  {
    Rig rig({}, 10000, flats(3, 100), flats(3, 50));
    Engine& e = *rig.engine;
    setup(e);
    std::vector<std::vector<int64_t>> seen;
    e.run([&](int64_t) { seen.push_back(ids(e)); });
    using Ids = std::vector<int64_t>;
    EXPECT_EQ(seen, (std::vector<Ids>{{2, 3}, {2, 3}, {2, 3}}));
    EXPECT_EQ(state_of(e).trades.size(), 1u);
  }
  {
    Rig<EthFailsBroker> rig({}, 10000, flats(3, 100), flats(3, 50));
    Engine& e = *rig.engine;
    setup(e);
    state_of(e).pending.push_back({"ETH/USD", OrderSide::kSell, 1, std::nullopt, Purpose::kExit, 0,
                         {.pos_id = 3, .reason = "time"}});
    EXPECT_THROW(e.run(), std::runtime_error);
    EXPECT_EQ(ids(e), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(e.snapshot(H4)["positions"].size(), 2u);
    EXPECT_EQ(state_of(e).trades.size(), 1u);
  }
}

TEST(Engine, RefusesBadSettingsAndBars) {
  struct Case {
    const char* key;
    Json value;  // null: remove the key
    const char* expect;
  } cases[] = {
      {"tp_pct", nullptr, "setting tp_pct is missing"},
      {"max_positions", "3", "setting max_positions must be a number, got '3'"},
      {"trail_enabled", 0, "setting trail_enabled must be true or false, got 0"},
      {"sizing_mode", "all in",
       "setting sizing_mode must be one of risk, fixed_pct, fixed_usd, got 'all in'"},
  };
  for (const Case& c : cases) {
    Json cfg = engine_cfg();
    if (c.value.is_null())
      cfg.erase(c.key);
    else
      cfg[c.key] = c.value;
    SimBroker b(engine_cfg(), 1000);
    CandleMap cm;
    try {
      Engine e(cfg, b, cm, testing::scripted_factory());
      ADD_FAILURE() << c.key << " accepted";
    } catch (const ValueError& err) {
      EXPECT_STREQ(err.what(), c.expect);
    }
  }
  SimBroker b(engine_cfg(), 1000);
  CandleMap cm;
  Json no_leverage = engine_cfg({{"market_mode", "futures"}});
  no_leverage["leverage"] = 0.0;
  EXPECT_THROW(Engine(no_leverage, b, cm, testing::scripted_factory()), ValueError);

  Rig rig({}, 10000, flats(2, 100));
  EXPECT_THROW(rig.engine->step("BTC/USD", 2), ValueError);
  EXPECT_THROW(rig.engine->step("BTC/USD", -1), ValueError);
  EXPECT_THROW(rig.engine->step("DOGE/USD", 0), ValueError);
  EXPECT_TRUE(state_of(*rig.engine).equity_curve.empty());
}

}  // namespace
}  // namespace qm
