/*
 * These tests pin the prices, maker flags, fees and setting checks of SimBroker. Each broker is
 * built from the fixture's settings with a few overrides, then asked directly for a fill, a fee or
 * a slipped price. No engine runs, so the ledger holds only what the broker itself writes.
 */
#include "engine/core/sim_broker.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/testing/engine_fixture.h"

namespace qm {
namespace {

using testing::engine_cfg;

// A price of nullopt makes a market order; pair, quantity and purpose play no part in whether it
// fills.
PendingOrder order(OrderSide side, std::optional<double> price) {
  return {"BTC/USD", side, 1.0, price, Purpose::kEntry, 0, {}};
}

TEST(SimBroker, FillsInBothModels) {
  struct Case {
    const char* what;
    bool realistic;
    double slippage_bps;
    OrderSide side;
    std::optional<double> price;
    Candle bar;  // t, o, h, l, c
    std::optional<Fill> expect;
  } cases[] = {
      {"buy gap classic", false, 5, OrderSide::kBuy, 100.0, {0, 99, 101, 98, 100}, Fill{99, true}},
      {"buy gap realistic", true, 5, OrderSide::kBuy, 100.0, {0, 99, 101, 98, 100}, Fill{99, false}},
      {"buy touch classic", false, 5, OrderSide::kBuy, 100.0, {0, 101, 102, 100, 101},
       Fill{100, true}},
      {"buy touch realistic", true, 5, OrderSide::kBuy, 100.0, {0, 101, 102, 100, 101},
       std::nullopt},
      {"buy through margin", true, 5, OrderSide::kBuy, 100.0, {0, 101, 102, 99.95, 101},
       Fill{100, true}},
      {"touch without slippage", true, 0, OrderSide::kBuy, 100.0, {0, 101, 102, 100, 101},
       Fill{100, true}},
      {"gap without slippage", true, 0, OrderSide::kBuy, 100.0, {0, 100, 102, 99, 101},
       Fill{100, false}},
      {"buy missed", false, 5, OrderSide::kBuy, 100.0, {0, 101, 102, 100.5, 101}, std::nullopt},
      {"sell gap realistic", true, 5, OrderSide::kSell, 100.0, {0, 101, 102, 99, 100},
       Fill{101, false}},
      {"sell touch classic", false, 5, OrderSide::kSell, 100.0, {0, 99, 100, 98, 99},
       Fill{100, true}},
      {"sell touch realistic", true, 5, OrderSide::kSell, 100.0, {0, 99, 100, 98, 99},
       std::nullopt},
      {"market buy", true, 5, OrderSide::kBuy, std::nullopt, {0, 200, 201, 199, 200},
       Fill{200 * (1 + 0.0005), false}},
      {"market sell classic", false, 5, OrderSide::kSell, std::nullopt, {0, 200, 201, 199, 200},
       Fill{200 * (1 - 0.0005), false}},
  };
  for (const Case& c : cases) {
    // Settings are read only at construction, so each case needs its own broker.
    SimBroker b(engine_cfg({{"sim_realistic_fills", c.realistic},
                            {"slippage_bps", c.slippage_bps}}),
                1000);
    // Fill compares doubles exactly, which is why the market cases spell out the same product that
    // slip computes.
    EXPECT_EQ(b.try_fill(order(c.side, c.price), c.bar), c.expect) << c.what;
  }
  // The fixture's own slippage is 5 bps: 200 x 1.0005 = 200.1.
  SimBroker b(engine_cfg(), 1000);
  EXPECT_EQ(b.try_fill(order(OrderSide::kBuy, std::nullopt), {0, 200, 201, 199, 200})->price,
            200.1);
}

TEST(SimBroker, FeesBySettingsOrFuturesRates) {
  SimBroker spot(engine_cfg(), 1000);
  // The fee settings are fractions despite their names: 0.004 of 1000 is 4, and the taker's 0.008
  // gives 8.
  EXPECT_DOUBLE_EQ(spot.fee(1000, true), 4.0);
  EXPECT_DOUBLE_EQ(spot.fee(1000, false), 8.0);
  EXPECT_DOUBLE_EQ(spot.fees_paid, 12.0);
  EXPECT_EQ(spot.cash, 1000);  // the caller deducts fees

  // The taker setting of 0.01 would charge 10; the 0.5 below shows that the futures constant wins.
  SimBroker fut(engine_cfg({{"market_mode", "futures"}, {"taker_fee_pct", 0.01}}), 1000);
  EXPECT_EQ(fut.fee(1000, false), 0.5);
  EXPECT_EQ(fut.fee(1000, true), 0.2);
}

TEST(SimBroker, OptionalSettingsAndBadOnes) {
  Json cfg = engine_cfg();
  cfg.erase("slippage_bps");
  cfg.erase("sim_realistic_fills");
  SimBroker b(cfg, 1000);
  // With both keys gone the fill model is realistic and the slippage 0, so the price comes back
  // unchanged.
  EXPECT_TRUE(b.realistic());
  EXPECT_EQ(b.slip(100, OrderSide::kBuy), 100);

  // Settings restored from a snapshot are not validated again: bad ones fail here.
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
           {"slippage_bps", "5"},
           {"sim_realistic_fills", 1},
           {"market_mode", "margin"},
           {"maker_fee_pct", nullptr}}) {
    // A fresh copy for each case leaves just one setting bad, so the throw can only come from that
    // key.
    Json bad = engine_cfg();
    // Null marks a key to remove, which tests a missing required setting instead of a null one.
    if (value.is_null())
      bad.erase(key);
    else
      bad[key] = value;
    EXPECT_THROW(SimBroker(bad, 1), ValueError) << key;
  }
}

}  // namespace
}  // namespace qm
