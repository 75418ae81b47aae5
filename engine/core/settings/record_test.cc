/*
 * Pins down how a settings record is built and when it is refused. The checks lean on merged(),
 * which lays overrides over the defaults and throws one ConfigError holding the problems joined by
 * semicolons; merge_error turns that into plain text so that tables of cases can compare whole
 * messages. Some tests call validate or apply_fee_tier directly, to see a step that merged() would
 * cover up. Wording, number format and key order are all fixed here, so changing one of them
 * breaks a test.
 */
#include "engine/core/settings/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "engine/core/errors.h"
#include "engine/core/settings/money.h"
#include "engine/core/settings/schema.h"

namespace qm::settings {
namespace {

// The error text of merged(overrides), or "" when it passes.
std::string merge_error(const Json& overrides) {
  // Catches ConfigError alone. Another kind of exception escapes and fails the calling test, so it
  // cannot pass for a normal refusal.
  try {
    merged(overrides);
    return "";
  } catch (const ConfigError& e) {
    return e.what();
  }
}

TEST(Record, DefaultsHoldEverySchemaKeyInOrder) {
  Json cfg = merged(Json::object());
  // The total and the two end keys go together: the total notices a setting added or dropped, the
  // ends notice one moved there. Change them along with the schema.
  ASSERT_EQ(cfg.size(), 83u);
  EXPECT_EQ(cfg.begin().key(), "pairs");
  EXPECT_EQ((--cfg.end()).key(), "quick_base");
  EXPECT_EQ(cfg["maker_fee_pct"], 0.004);
  EXPECT_EQ(cfg["taker_fee_pct"], 0.008);
  Json hours = Json::array();
  for (int h = 0; h < 24; ++h) hours.push_back(h);
  EXPECT_EQ(cfg["allowed_hours"], hours);
  EXPECT_TRUE(validate(cfg).empty());
  // Null overrides count as no overrides, whereas an array is refused with ConfigError in a later
  // test.
  EXPECT_EQ(merged(nullptr), cfg);
  // Equals twice the default maker rate, 0.004 + 0.004.
  EXPECT_DOUBLE_EQ(breakeven_move(cfg).value(), 0.008);
}

TEST(Record, RecordsOwnTheirValues) {
  Json a = defaults();
  // The push must stay in this one record: the next defaults() still lists two coins, not three.
  a["pairs"].push_back("SOL/USD");
  EXPECT_EQ(defaults()["pairs"].size(), 2u);
}

TEST(Record, FeeTierSetsRatesUnlessCustom) {
  // A named tier wins over a rate given beside it, so 0.001 is replaced by the tier5 rate.
  Json cfg = merged({{"fee_tier", "tier5"}, {"maker_fee_pct", 0.001}});
  EXPECT_EQ(cfg["maker_fee_pct"], 0.0015);
  EXPECT_EQ(cfg["taker_fee_pct"], 0.003);
  // With custom the given maker rate stands, and the taker rate that was not given keeps its
  // default.
  cfg = merged({{"fee_tier", "custom"}, {"maker_fee_pct", 0.001}});
  EXPECT_EQ(cfg["maker_fee_pct"], 0.001);
  EXPECT_EQ(cfg["taker_fee_pct"], 0.008);
  // Called on its own, apply_fee_tier leaves the rates alone for a tier it does not know and does
  // not throw. The complaint comes out of merged(), as the next check shows.
  Json raw = {{"fee_tier", "tier13"}, {"maker_fee_pct", 0.001}};
  apply_fee_tier(raw);
  EXPECT_EQ(raw["maker_fee_pct"], 0.001);
  EXPECT_EQ(merge_error({{"fee_tier", "tier13"}}),
            "bad config: fee_tier='tier13' not one of ['tier1', 'tier2', 'tier3', 'tier4', "
            "'tier5', 'tier6', 'tier7', 'tier8', 'tier9', 'tier10', 'tier11', 'tier12', 'custom']");
  Json t12 = merged({{"fee_tier", "tier12"}});
  // Free trading must give a real 0.0, not an empty result.
  EXPECT_EQ(breakeven_move(t12), 0.0);
  // Twice the default taker rate is 0.016; the expected figure lies 0.001 above that.
  EXPECT_DOUBLE_EQ(breakeven_move(merged({{"order_type", "market"}})).value(), 0.017);
}

// Comparing the whole message also proves that nothing else was reported. A wrong type does not
// end the checks: leverage "x" is both not a number and not 1 on spot. A repeated coin is named
// once however often it recurs, as BTC/USD is when listed three times.
TEST(Record, MergedReportsEveryProblemInOrder) {
  struct Case {
    Json overrides;
    const char* error;
  } cases[] = {
      {{{"ema_fast", 30}}, "bad config: ema_fast must be smaller than ema_slow"},
      {{{"ema_fast", 30}, {"entry_engine", "dip"}}, "bad config: ema_fast must be smaller than ema_slow"},
      {{{"ema_fast", 3}, {"ema_slow", 300}},
       "bad config: ema_fast=3 below minimum 5; ema_slow=300 above maximum 200"},
      {{{"timeframe", "2h"}}, "bad config: timeframe='2h' not one of ['15m', '1h', '4h', '1d']"},
      {{{"pairs", Json::array()}}, "bad config: pick at least one coin"},
      {{{"pairs", {"BTC/EUR"}}}, "bad config: pairs has an unknown option"},
      {{{"pairs", {"BTC/USD", "ETH/USD", "BTC/USD", "ETH/USD", "BTC/USD"}}},
       "bad config: pairs lists BTC/USD more than once; pairs lists ETH/USD more than once"},
      {{{"leverage", 2}}, "bad config: leverage must be 1 on spot"},
      {{{"leverage", "x"}}, "bad config: leverage must be a number; leverage must be 1 on spot"},
      {{{"entry_engine", "rules"}, {"rules_entry", Json::array()}},
       "bad config: the rule builder has no buy rules yet — add at least one condition under "
       "'Buy when'"},
      {{{"entry_engine", "rules"}, {"rules_entry", {Json::array()}}},
       "bad config: rules_entry set 1 is empty"},
      {{{"sim_realistic_fills", 1}}, "bad config: sim_realistic_fills must be true/false"},
      {{{"sl_pct", true}}, "bad config: sl_pct must be a number"},
      {{{"ema_fast", "12"}}, "bad config: ema_fast must be a number"},
      {{{"max_exposure_pct", 1.5}}, "bad config: max_exposure_pct=1.5 above maximum 1.0"},
      {{{"time_exit_min_profit_pct", -0.06}},
       "bad config: time_exit_min_profit_pct=-0.06 below minimum -0.05"},
      {{{"tp_pct", 0.00001}, {"vol_min_pct", -0.00005}},
       "bad config: vol_min_pct=-5e-05 below minimum 0.0"},
      {{{"donchian_exit", 30}, {"donchian_entry", 20}},
       "bad config: donchian_exit should not exceed donchian_entry"},
      {{{"quick_base", Json::array()}}, "bad config: quick_base must be a set of named values"},
      {{{"pairs", "BTC/USD"}}, "bad config: pairs has an unknown option"},
  };
  // The dumped overrides tell which row failed, since the loop prints no index.
  for (const auto& c : cases) EXPECT_EQ(merge_error(c.overrides), c.error) << c.overrides.dump();
}

TEST(Record, PassingEdges) {
  // The same leverage is refused on spot in the table above.
  EXPECT_EQ(merge_error({{"market_mode", "futures"}, {"leverage", 2}}), "");
  // Exactly the minimum, so the lower bound is inclusive; -0.06 fails above.
  EXPECT_EQ(merge_error({{"time_exit_min_profit_pct", -0.05}}), "");
  EXPECT_EQ(merge_error({{"cooldown_after_loss_min", 20}}), "");  // step is a slider hint
  EXPECT_EQ(merge_error({{"pairs", Json::array({"SOL/USD", "DOT/USD"})}}), "");
}

TEST(Record, UnknownKeysPassThroughAfterSchemaKeys) {
  Json cfg = merged({{"foo", 1}});
  EXPECT_EQ(cfg.size(), 84u);
  EXPECT_EQ((--cfg.end()).key(), "foo");
  // Goes straight to validate, because merged() would fill the erased key in again from the
  // defaults.
  Json missing = defaults();
  missing.erase("walk_forward");
  EXPECT_THAT(validate(missing), testing::Contains("missing walk_forward"));
}

TEST(Record, WholeNumbersForIntSettings) {
  // Whole values written with a point are stored as integers, inside lists too. The type checks
  // matter because 14 and 14.0 compare equal in Json.
  Json cfg = merged({{"ema_fast", 14.0}, {"allowed_hours", {1.0, 2}}});
  EXPECT_TRUE(cfg["ema_fast"].is_number_integer());
  EXPECT_EQ(cfg["ema_fast"], 14);
  EXPECT_TRUE(cfg["allowed_hours"][0].is_number_integer());
  EXPECT_EQ(merge_error({{"ema_fast", 14.5}}), "bad config: ema_fast=14.5 must be a whole number");
  // Far too big for a 64-bit integer, so it has to be refused by range before anything casts it.
  EXPECT_EQ(merge_error({{"grid_levels", 1e300}}), "bad config: grid_levels=1e+300 above maximum 40");
}

// In the DCA row, steps of 0.1 growing by 1.5 over six orders add up to 0.1 * (1 + 1.5 + 2.25 +
// 3.375 + 5.0625 + 7.59375) = 2.078, hence 208%. Equal grid ends are refused just like reversed
// ones, and true does not pass as day 1.
TEST(Record, RefusesNonFiniteNegativeAndOutOfRangeInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json overrides;
    const char* error;
  } cases[] = {
      {{{"sl_pct", nan}}, "bad config: sl_pct must be a number"},
      {{{"position_usd", inf}}, "bad config: position_usd must be a number"},
      {{{"ema_fast", nan}}, "bad config: ema_fast must be a number"},
      {{{"position_usd", -5.0}}, "bad config: position_usd=-5.0 must not be negative"},
      {{{"grid_low", -1}}, "bad config: grid_low=-1 must not be negative"},
      {{{"grid_low", 110.0}, {"grid_high", 100.0}},
       "bad config: grid_low=110.0 must be below grid_high=100.0"},
      {{{"grid_low", 100.0}, {"grid_high", 100.0}},
       "bad config: grid_low=100.0 must be below grid_high=100.0"},
      {{{"allowed_hours", {24}}}, "bad config: allowed_hours must be a list of whole hours from 0 to 23"},
      {{{"allowed_hours", {1.5}}}, "bad config: allowed_hours must be a list of whole hours from 0 to 23"},
      {{{"allowed_hours", "all"}}, "bad config: allowed_hours must be a list of whole hours from 0 to 23"},
      {{{"allowed_days", {0, 7}}},
       "bad config: allowed_days must be a list of whole days from 0 (Monday) to 6 (Sunday)"},
      {{{"allowed_days", {true}}},
       "bad config: allowed_days must be a list of whole days from 0 (Monday) to 6 (Sunday)"},
      {{{"dca_step_pct", 0.1}, {"dca_step_scale", 1.5}, {"dca_max_safety_orders", 6}},
       "bad config: DCA follow-ups would reach zero: the last buy would be 208% under the first "
       "(it must stay under 100%)"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_error(c.overrides), c.error) << c.overrides.dump();
  // Ranges that pass: one fixed end, an empty hours list, the deepest allowed ladder.
  EXPECT_EQ(merge_error({{"grid_low", 90.0}}), "");
  EXPECT_EQ(merge_error({{"allowed_hours", Json::array()}}), "");
  // Twelve equal steps of 5% reach 60%, well under the limit.
  EXPECT_EQ(merge_error({{"dca_step_pct", 0.05}, {"dca_step_scale", 1.0}, {"dca_max_safety_orders", 12}}), "");
  // Ten equal steps of 10% reach 100%, and the limit itself is already refused.
  EXPECT_EQ(merge_error({{"dca_step_pct", 0.1}, {"dca_step_scale", 1.0}, {"dca_max_safety_orders", 10}}),
            "bad config: DCA follow-ups would reach zero: the last buy would be 100% under the first "
            "(it must stay under 100%)");
  EXPECT_NEAR(dca_cover_of(defaults()), 0.1985984, 1e-12);
  EXPECT_THROW(merged(Json::array()), ConfigError);
}

}  // namespace
}  // namespace qm::settings
