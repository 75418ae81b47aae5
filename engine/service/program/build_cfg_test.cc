/*
 * Checks build_cfg() from outside: when it gives no result, how a set value is typed, and which
 * source wins when several name the same key. Config files live in a temporary folder, and
 * failures are told apart by exception type alone.
 */
#include "engine/service/program/build_cfg.h"

#include <fstream>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

TEST(BuildCfgTest, NothingGivenMeansNoSettings) {
  // Saved settings alone do not count as a request, so the answer is nullopt even with an object
  // passed.
  EXPECT_EQ(build_cfg({}, Json::object()), std::nullopt);
  SettingsOptions empty_pairs;
  empty_pairs.pairs = "";
  // An empty --pairs text is given: the result is built (and the record checks the list).
  EXPECT_THROW(build_cfg(empty_pairs, std::nullopt), std::exception);
}

TEST(BuildCfgTest, SetValuesAreJsonOrText) {
  SettingsOptions o;
  o.set = {"live_budget_usd=200", "order_type=limit", "pairs=[\"ETH/USD\"]"};
  Json cfg = *build_cfg(o, std::nullopt);
  EXPECT_EQ(cfg["live_budget_usd"], 200);
  EXPECT_EQ(cfg["order_type"], "limit");
  EXPECT_EQ(cfg["pairs"], Json::array({"ETH/USD"}));
  o.set = {"timeframe=4h"};  // begins with a digit: read as JSON, and it is not
  EXPECT_THROW(build_cfg(o, std::nullopt), ValueError);
  o.set = {"no_equals"};
  EXPECT_THROW(build_cfg(o, std::nullopt), ValueError);
}

TEST(BuildCfgTest, SetWinsOverPairsOverConfigOverSavedOrPreset) {
  testing::TempDir dir;
  auto file = dir.path() / "c.json";
  // The unnamed stream closes at the end of this statement, so the text is on disk before
  // build_cfg() reads it.
  std::ofstream(file) << R"({"pairs": ["SOL/USD"], "timeframe": "1h", "tp_pct": 0.07})";
  Json saved = Json::object({{"timeframe", "4h"}, {"max_positions", 2}});
  SettingsOptions o;
  o.config = file;
  // The blank piece between the two commas is dropped, leaving two pairs that replace SOL/USD from
  // the file.
  o.pairs = " ETH/USD, ,LTC/USD ";
  o.set = {"tp_pct=0.09"};
  Json cfg = *build_cfg(o, saved);
  EXPECT_EQ(cfg["pairs"], Json::array({"ETH/USD", "LTC/USD"}));
  EXPECT_EQ(cfg["timeframe"], "1h");
  EXPECT_EQ(cfg["tp_pct"], 0.09);
  EXPECT_EQ(cfg["max_positions"], 2);  // from the saved settings

  SettingsOptions bad;
  bad.preset = "no-such-preset";
  // A named preset is looked up even when saved settings exist, so they are no fallback for an
  // unknown one.
  EXPECT_THROW(build_cfg(bad, saved), ValueError);
  SettingsOptions missing;
  missing.config = dir.path() / "missing.json";
  EXPECT_THROW(build_cfg(missing, saved), ValueError);
}

}  // namespace
}  // namespace qm
