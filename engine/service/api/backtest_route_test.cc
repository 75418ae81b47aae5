/*
 * Drives run_backtest with small JSON bodies and compares its answers, labels and refusal texts
 * with exact values. The fixture gives each test its own candle directory and a fixed clock:
 * store() fills the directory, run() calls the route on it, and refusal() turns a thrown ApiError
 * into text. Synthetic runs need nothing stored, while stored-candle runs depend on store() or a
 * filled download source beforehand. Within one test the directory keeps its candles, so later
 * runs build on earlier stores.
 */
#include "engine/service/api/backtest_route.h"

#include <gtest/gtest.h>

#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "engine/core/settings/presets.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/fake_ohlc_source.h"
#include "common/testing/temp_dir.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

using testing::TempDir;

class BacktestRouteTest : public ::testing::Test {
 protected:
  TempDir dir;
  // A whole multiple of four hours (118,056 × 14,400 s) and so of one hour too, which lets candle
  // starts be counted back from the clock in whole steps.
  FakeClock clock{1'700'006'400};

  Json run(const Json& body, OhlcSource* downloads = nullptr) {
    return run_backtest(body, dir.path(), downloads, clock);
  }
  // Only ApiError becomes text, as in "400 unknown preset 'nope'". Another exception type passes
  // through and fails the test, and a run that succeeds gives "no refusal", so a lost refusal
  // shows up as a mismatch.
  std::string refusal(const Json& body, OhlcSource* downloads = nullptr) {
    try {
      run(body, downloads);
    } catch (const ApiError& e) {
      return std::to_string(e.status()) + " " + e.msg();
    }
    return "no refusal";
  }
  // n rising 4-hour candles of a pair, ending before the clock.
  void store(const std::string& pair, int n) {
    Candles cs;
    // The last candle, i = n - 1, starts 14,400 s before the clock and so ends exactly at it. A
    // larger n adds older candles at the front.
    for (int i = 0; i < n; ++i)
      cs.push_back(testing::flat(1'700'006'400 - (n - i) * 14400, 100 + i * 0.1));
    CandleStore(dir.path()).upsert(pair, 240, cs);
  }
};

TEST_F(BacktestRouteTest, MadeUpCandlesRunTheSettingsAndAnswerInOrder) {
  const Json out = run({{"source", "synthetic"}, {"bars", 300}, {"set", {{"pairs", {"BTC/USD", "ETH/USD"}}}}});
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "config", "stats", "report", "warnings",
                                            "equity", "trades", "events", "paused", "missing",
                                            "breakeven_move", "seconds", "candles",
                                            "by_regime", "holdout"}));  // on by default
  EXPECT_EQ(out["label"], "SYNTHETIC 300 bars");
  EXPECT_EQ(text::dump(out["missing"]), "[]");
  EXPECT_EQ(out["candles"]["BTC/USD"]["bars"], 300);
  EXPECT_EQ(out["candles"]["ETH/USD"]["to"], 1'700'006'400 - 14400);
  // 2 pairs × 300 candles = 600 points, below BACKTEST_MAX_POINTS, so nothing is thinned here.
  EXPECT_EQ(out["equity"].size(), 600u);  // one point per pair and candle
  EXPECT_EQ(out["report"].get<std::string>().find("custom") != std::string::npos, true);
  for (const Json& w : out["warnings"]) {
    const std::string line = w.get<std::string>();
    EXPECT_TRUE(line.rfind("⚠️", 0) == 0 || line.rfind("⏸", 0) == 0) << line;
  }

  // The same seed gives the same prices; another seed others.
  const Json again = run({{"source", "synthetic"}, {"bars", 300}, {"set", {{"pairs", {"BTC/USD", "ETH/USD"}}}}});
  EXPECT_EQ(again["equity"], out["equity"]);
  const Json other = run({{"source", "synthetic"}, {"bars", 300}, {"seed", 8},
                          {"set", {{"pairs", {"BTC/USD", "ETH/USD"}}}}});
  EXPECT_NE(other["stats"], out["stats"]);

  EXPECT_EQ(run({{"source", "synthetic"}, {"bars", 300}, {"regime", "crash"}})["label"],
            "SYNTHETIC 300 bars, regime=crash");
  // These two are ValueError, not ApiError, so they are checked with EXPECT_THROW; refusal() is
  // for the 400 answers.
  EXPECT_THROW(run({{"source", "synthetic"}, {"bars", 300}, {"regime", "moon"}}), ValueError);
  EXPECT_THROW(run({{"source", "synthetic"}, {"bars", 300}, {"seed", "x"}}), ValueError);
}

// A synthetic run is bounded: the request names its size, and the run and its answer grow
// with it.
TEST_F(BacktestRouteTest, SyntheticBarsMustBeAWholeNumberUpToAHundredThousand) {
  const std::string text = "400 bars must be a whole number of candles from 1 to 100,000";
  // The range is checked after the cut toward zero: 0.9 becomes 0 and is refused, while 1.5 below
  // becomes 1 and runs. true does not count as 1, and 1e300 must be refused too.
  for (const Json& bars : {Json(100'001), Json(100'001.5), Json(0), Json(0.9), Json(-5),
                           Json("abc"), Json(true), Json(1e300), Json::array()})
    EXPECT_EQ(refusal({{"source", "synthetic"}, {"bars", bars}}), text) << bars.dump();
  // A fraction is cut toward zero, from a number or a text.
  for (const auto& [bars, kept] : std::vector<std::pair<Json, int>>{
           {Json("250"), 250}, {Json(300.7), 300}, {Json("260.99"), 260}, {Json(1.5), 1}})
    EXPECT_EQ(run({{"source", "synthetic"}, {"bars", bars}, {"set", {{"pairs", {"BTC/USD"}}}}})
                  ["candles"]["BTC/USD"]["bars"],
              kept)
        << bars.dump();
  // Stored candles are used as stored, whatever bars says.
  store("BTC/USD", 260);
  // Without a source the run takes stored candles, so a bars text that a synthetic run refuses
  // does no harm here.
  EXPECT_EQ(run({{"bars", "abc"}, {"set", {{"pairs", {"BTC/USD"}}}}})["candles"]["BTC/USD"]["bars"], 260);
}

TEST_F(BacktestRouteTest, StoredCandlesTakePartFromTwoHundredFifty) {
  // 256 candles put the label on a rounding tie: half up would say 43 days. The 249 for the other
  // pair are one short of BACKTEST_MIN_BARS, and a short pair is listed as missing without
  // stopping the run.
  store("BTC/USD", 256);
  store("ETH/USD", 249);
  const Json out = run({{"set", {{"pairs", {"BTC/USD", "ETH/USD"}}}}});
  EXPECT_EQ(text::dump(out["missing"]), R"([{"pair":"ETH/USD","have":249}])");
  EXPECT_EQ(out["candles"].size(), 1u);
  EXPECT_EQ(out["label"], "REAL Kraken data, 42 days");  // 255 × 4 h = 42.5 days, to even
  // The same candles downloaded from a stand-in exchange are never called real.
  EXPECT_EQ(run_backtest({{"set", {{"pairs", {"BTC/USD"}}}}}, dir.path(), nullptr, clock, Market::test)["label"],
            "TEST EXCHANGE data (made-up prices), 42 days");
  // Exactly 250 is enough, so the lower limit is inclusive.
  store("ETH/USD", 250);
  EXPECT_EQ(run({{"set", {{"pairs", {"BTC/USD", "ETH/USD"}}}}})["missing"].size(), 0u);
}

// Goes through the three reasons in turn: downloads off, a source that answers too little, and a
// source that fails. The last part then lets one pair succeed.
TEST_F(BacktestRouteTest, NoCandlesToTestIsARefusalThatSaysWhy) {
  const Json body = {{"set", {{"pairs", {"BTC/USD", "ETH/USD"}}, {"timeframe", "1h"}}}};
  EXPECT_EQ(refusal(body),
            "400 no 1h prices stored for BTC/USD, ETH/USD, and this bot was started with "
            "downloads off (--no-fetch)");
  testing::FakeOhlcSource source;
  EXPECT_EQ(refusal(body, &source),
            "400 Kraken doesn't have enough 1h history for BTC/USD, ETH/USD to test (needs 250 candles)");
  // One download call per short pair: the first pair coming back short does not stop the second
  // from being tried.
  EXPECT_EQ(source.calls.size(), 2u);
  // Only BTC/USD fails, yet the refusal names both pairs, since neither has enough candles; the
  // quoted error is that of the failed download.
  source.failing = {"BTC/USD"};
  EXPECT_EQ(refusal(body, &source),
            "400 couldn't download 1h prices for BTC/USD, ETH/USD from Kraken just now "
            "(EService:Unavailable). Check the internet connection and try again.");
  // A download that brings enough history lets the pair take part.
  source.failing.clear();
  Candles cs;
  // 301 hourly candles, because the newest downloaded one is not kept: 301 - 1 = 300 take part,
  // still above the 250 needed.
  for (int i = 0; i < 301; ++i) cs.push_back(testing::flat(1'700'006'400 - (301 - i) * 3600, 50));
  source.answers["ETH/USD"] = cs;
  const Json out = run(body, &source);
  EXPECT_EQ(out["candles"]["ETH/USD"]["bars"], 300);  // the forming candle is dropped
  EXPECT_EQ(text::dump(out["missing"]), R"([{"pair":"BTC/USD","have":0}])");
}

TEST_F(BacktestRouteTest, SettingsRefusals) {
  EXPECT_EQ(refusal({{"preset", "nope"}}), "400 unknown preset 'nope'");
  // Unknown names from config come before those from set, unsorted: zz, then aa.
  EXPECT_EQ(refusal({{"config", {{"zz", 1}}}, {"set", {{"aa", 2}}}}), "400 unknown setting(s): zz, aa");
  EXPECT_EQ(refusal({{"set", {{"ema_fast", "x"}}}}).substr(0, 16), "400 bad config: ");
  EXPECT_EQ(refusal({{"set", {{"pairs", {"BTC/USD", "BTC/USD"}}}}}),
            "400 bad config: pairs lists BTC/USD more than once");

  const Json presets = settings::load_presets();
  const std::string key = presets.begin().key();
  const Json out = run({{"preset", key}, {"source", "synthetic"}, {"bars", 300},
                        {"set", {{"pairs", {"BTC/USD"}}}}});
  // Holds only while the first preset has no different value for pairs, because set replaces that
  // field after the preset is applied.
  for (const auto& [k, v] : presets[key]["fields"].items()) EXPECT_EQ(out["config"][k], v) << k;
  EXPECT_NE(out["report"].get<std::string>().find(key), std::string::npos);
}

TEST_F(BacktestRouteTest, ARunWithoutALosingTradeHasNoProfitFactor) {
  // This seed and regime give exactly one trade, a winning one. With no loss there is nothing to
  // divide by, so profit_factor is null. A change to the price generator or the trading rules can
  // change the trade count and call for another seed.
  const Json out = run({{"source", "synthetic"}, {"bars", 400}, {"regime", "pump"}, {"seed", 2},
                        {"set", {{"pairs", {"BTC/USD"}}}}});
  EXPECT_EQ(out["stats"]["trades"], 1);
  EXPECT_EQ(out["stats"]["win_rate"], 1.0);
  EXPECT_TRUE(out["stats"]["profit_factor"].is_null());
}

TEST_F(BacktestRouteTest, ALongCurveIsThinnedToFifteenHundredAndOnePoints) {
  const Json out = run({{"source", "synthetic"}, {"bars", 3000}, {"set", {{"pairs", {"BTC/USD"}}}}});
  const Json& eq = out["equity"];
  // Every second point of 3000 is kept: indexes 0, 2, ... 2998 make 1500 points, and the final
  // point, index 2999, is added so the curve ends at the last candle.
  ASSERT_EQ(eq.size(), 1501u);
  EXPECT_EQ(eq[0][0], out["candles"]["BTC/USD"]["from"]);
  EXPECT_EQ(eq[1499][0], out["candles"]["BTC/USD"]["from"].get<int64_t>() + 2998 * 14400);
  EXPECT_EQ(eq[1500][0], out["candles"]["BTC/USD"]["to"]);
  EXPECT_EQ(out["events"].size() <= 200u, true);
}

}  // namespace
}  // namespace qm
