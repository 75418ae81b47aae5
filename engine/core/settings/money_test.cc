/*
 * Checks the money guidance at three levels: the break-even move, the two rounding helpers and the
 * minimum-balance estimate built with them. Valid setups reach min_balance through cfg_with, while
 * broken ones are patched straight onto the defaults, because merged() refuses a record that fails
 * validation. Expected balances follow from the $5 smallest order with 20% headroom, so $6 divided
 * by the share of the account one buy takes, then rounded up.
 */
#include "engine/core/settings/money.h"

#include <gtest/gtest.h>

#include "engine/core/settings/record.h"

namespace qm::settings {
namespace {

// Gives a complete, validated record, so a case names just the settings it changes and relies on
// the defaults for the rest.
Json cfg_with(const Json& changes) { return merged(changes); }

TEST(Money, BreakevenMoveOfPartialRecords) {
  // (The defaults, market orders and tier 12 are checked with the settings record.)
  // Market orders without a slippage setting count none; an order type that is not
  // "limit" pays the taker fee.
  Json raw = {{"order_type", "market"}, {"taker_fee_pct", 0.008}};
  // 2 × (0.008 + 0) = 0.016.
  EXPECT_DOUBLE_EQ(breakeven_move(raw).value(), 0.016);
  // Both fees are given to show which is picked: the maker fee would have given 2 × 0.004 = 0.008.
  EXPECT_DOUBLE_EQ(breakeven_move({{"taker_fee_pct", 0.008}, {"maker_fee_pct", 0.004}}).value(), 0.016);
  // Records it cannot read give no figure rather than failing.
  EXPECT_EQ(breakeven_move({{"order_type", "limit"}}), std::nullopt);
  // A number written as text is not converted.
  EXPECT_EQ(breakeven_move({{"order_type", "limit"}, {"maker_fee_pct", "0.004"}}), std::nullopt);
  // A missing slippage counts as 0, but one that is present with the wrong kind voids the whole
  // figure.
  EXPECT_EQ(breakeven_move({{"order_type", "market"}, {"taker_fee_pct", 0.008}, {"slippage_bps", true}}),
            std::nullopt);
  EXPECT_EQ(breakeven_move(Json::array()), std::nullopt);
}

TEST(Money, PercentAndFriendlyAmounts) {
  EXPECT_EQ(_pct(0.031), "3.1%");
  EXPECT_EQ(_pct(0.18), "18%");
  EXPECT_EQ(_pct(0.01), "1%");
  // A halfway case: 1.25% is expected as 1.2%, not 1.3%.
  EXPECT_EQ(_pct(0.0125), "1.2%");
  // 200.0000001 is 200 after rounding to 6 decimals, so it stays put, while 200.01 is really above
  // 200 and climbs to the next multiple of 25. Going up from -15 means toward zero, hence -10.
  struct Case {
    double amount;
    long long want;
  } cases[] = {{31.5, 40},   {200, 200},   {200.0000001, 200}, {200.01, 225}, {240, 250},
               {501, 550},   {2001, 2100}, {0, 0},             {60.00000000000001, 60},
               {1234.5, 1250}, {-15, -10}};
  for (const auto& c : cases) EXPECT_EQ(_nice_up(c.amount), c.want) << c.amount;
  // Finite, but far beyond what a long long can hold.
  EXPECT_EQ(_nice_up(1e300), std::nullopt);
  EXPECT_EQ(_nice_up(std::numeric_limits<double>::infinity()), std::nullopt);
}

// Default setup: the share is 0.01 / (2.5 × 0.021), about 0.19, and 6 / 0.19 is about 31.5, which
// rounds up to 40. A grid rung is 0.25 / 10 = 0.025, so 240 becomes 250. Fixed-dollar orders under
// $5 give a null usd, since no balance makes them large enough. With a 1% stop and 2% risk the raw
// share is 2, so the exposure cap of 0.6 takes over and 6 / 0.6 gives 10.
TEST(Money, MinBalanceExamples) {
  struct Case {
    Json changes;
    Json want;
  } cases[] = {
      {Json::object(),
       {{"usd", 40}, {"share", 0.01 / (2.5 * 0.021)}, {"order_usd", nullptr},
        {"how", "each buy is sized so a stop-out costs 1% of the account — with a stop about 5.3% "
                "away that's roughly 19% of it"}}},
      {{{"entry_engine", "grid"}},
       {{"usd", 250}, {"share", 0.025}, {"order_usd", nullptr},
        {"how", "each rung is a quarter of the account split 10 ways — about 2.5% of it"}}},
      {{{"entry_engine", "grid"}, {"grid_capital_usd", 40.0}},
       {{"usd", nullptr}, {"share", nullptr}, {"order_usd", 4.0},
        {"how", "each rung is $4.00 (the ladder's money split 10 ways)"}}},
      {{{"entry_engine", "grid"}, {"grid_capital_usd", 500.0}},
       {{"usd", 500}, {"share", nullptr}, {"order_usd", 50.0},
        {"how", "each rung is $50.00 (the ladder's money split 10 ways)"}}},
      {{{"entry_engine", "dca"}},
       {{"usd", 300}, {"share", 0.02}, {"order_usd", nullptr}, {"how", "the first buy is 2% of the account"}}},
      {{{"sizing_mode", "fixed_usd"}, {"position_usd", 1234.5}},
       {{"usd", 1250}, {"share", nullptr}, {"order_usd", 1234.5}, {"how", "each buy is $1,234.50"}}},
      {{{"sizing_mode", "fixed_usd"}, {"position_usd", 4.99}},
       {{"usd", nullptr}, {"share", nullptr}, {"order_usd", 4.99}, {"how", "each buy is $4.99"}}},
      {{{"sizing_mode", "fixed_pct"}},
       {{"usd", 60}, {"share", 0.1}, {"order_usd", nullptr}, {"how", "each buy is 10% of the account"}}},
      {{{"sl_mode", "off"}},
       {{"usd", 60}, {"share", 0.1}, {"order_usd", nullptr}, {"how", "each buy is 10% of the account"}}},
      {{{"sl_mode", "fixed"}, {"sl_pct", 0.01}, {"risk_per_trade_pct", 0.02}},
       {{"usd", 10}, {"share", 0.6}, {"order_usd", nullptr},
        {"how", "each buy is sized so a stop-out costs 2% of the account — with a stop about 1% "
                "away that's roughly 60% of it"}}},
      {{{"timeframe", "15m"}, {"sl_atr_mult", 1.0}, {"max_exposure_pct", 1.0}, {"risk_per_trade_pct", 0.05}},
       {{"usd", 10}, {"share", 1.0}, {"order_usd", nullptr},
        {"how", "each buy is sized so a stop-out costs 5% of the account — with a stop about 0.5% "
                "away that's roughly 100% of it"}}},
  };
  // Compared as written text, because Json equality treats 500 and 500.0 as the same.
  for (const auto& c : cases)
    EXPECT_EQ(text::dump(min_balance(cfg_with(c.changes))), text::dump(c.want)) << c.changes.dump();
}

TEST(Money, MinBalanceOfUnreadableRecordsIsNull) {
  const Json d = defaults();
  // Overwrites members without validating, so values that merged() would refuse still reach
  // min_balance.
  auto with = [&](const Json& changes) {
    Json cfg = d;
    for (auto it = changes.begin(); it != changes.end(); ++it) cfg[it.key()] = it.value();
    return cfg;
  };
  const Json cases[] = {
      {{"sl_atr_mult", 0.0}},                                  // zero stop distance
      {{"sl_mode", "fixed"}, {"sl_pct", 0}},
      {{"sl_mode", "fixed"}, {"sl_pct", -0.01}},               // negative share
      {{"sizing_mode", "fixed_pct"}, {"position_pct", 0.0}},   // zero share
      {{"entry_engine", "dca"}, {"dca_safety_pct", 0.0}},
      {{"timeframe", "2h"}},                                   // no typical move
      {{"risk_per_trade_pct", "0.01"}},                        // wrong kind
      {{"entry_engine", "grid"}, {"grid_levels", nullptr}},
      {{"sizing_mode", "fixed_pct"}, {"max_exposure_pct", true}},
      {{"sizing_mode", "fixed_usd"}, {"position_usd", 1e300}}, // too large to be whole dollars
  };
  for (const Json& c : cases) EXPECT_TRUE(min_balance(with(c)).is_null()) << c.dump();
  // An absent setting must give null as well, not fall back to its default.
  Json missing = d;
  missing.erase("risk_per_trade_pct");
  EXPECT_TRUE(min_balance(missing).is_null());
  EXPECT_TRUE(min_balance(Json::array()).is_null());
  // Fewer than one rung counts as one.
  EXPECT_EQ(min_balance(with({{"entry_engine", "grid"}, {"grid_levels", 0}}))["how"],
            "each rung is a quarter of the account split 1 ways — about 25% of it");
}

}  // namespace
}  // namespace qm::settings
