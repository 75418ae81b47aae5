#include "engine/tools/backtest/prebuilt_signals.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "engine/core/backtest.h"
#include "engine/core/errors.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"
#include "common/side_by_side.h"

namespace qm {
namespace {

CandleMap three_pairs(int n = 600) {
  FakeClock clock;
  CandleMap out;
  int64_t seed = 3;
  for (const char* pair : {"BTC/USD", "ETH/USD", "SOL/USD"}) {
    SyntheticOptions o;
    o.n = n;
    o.seed = seed++;
    out[pair] = synthetic(clock, o);
  }
  return out;
}

Json settings_with(const Json& over) {
  Json all = over;
  all["pairs"] = {"BTC/USD", "ETH/USD", "SOL/USD"};
  all["consecutive_loss_pause"] = 0;
  all["max_drawdown_pct"] = 0;
  return settings::merged(all);
}

std::string run_text(const Json& cfg, const CandleMap& candles, const SignalFactory& make) {
  try {
    return backtest::to_json(backtest::run(cfg, candles, make)).dump();
  } catch (const ValueError& e) {
    return std::string("error: ") + e.what();
  }
}

// A run on prebuilt signals gives the very result of one that builds them as it goes,
// whatever the entry engine (the rule builder's are built in the run), and settings that
// fail give the run's own error.
TEST(PrebuiltSignals, RunsGiveTheResultsOfSignalsBuiltInTheRun) {
  const CandleMap candles = three_pairs();
  Json bad = settings_with({});
  bad["ema_fast"] = 0;  // the record checks it, the signals read it again
  for (const Json& cfg : {settings_with({}), settings_with({{"entry_engine", "breakout"}}),
                          settings_with({{"entry_engine", "dip"}}),
                          settings_with({{"entry_engine", "rules"}})}) {
    PrebuiltSignals prebuilt(cfg, candles);
    EXPECT_EQ(run_text(cfg, candles, prebuilt.factory()),
              run_text(cfg, candles, pair_signals_factory()))
        << cfg["entry_engine"];
  }
  PrebuiltSignals failing(bad, candles);
  const std::string failed = run_text(bad, candles, failing.factory());
  EXPECT_EQ(failed, "error: setting ema_fast must be a whole number of at least 1, got 0");
}

// The factory hands out what was built for that list and settings once; another list (a
// copy), other settings or a second ask are built when asked.
TEST(PrebuiltSignals, HandsOutEachOnceAndBuildsTheRest) {
  const CandleMap candles = three_pairs(300);
  const Json cfg = settings_with({});
  PrebuiltSignals prebuilt(cfg, candles);
  SignalFactory make = prebuilt.factory();
  const Candles& btc = candles.begin()->second;
  const Candles copy = btc;
  Candles shorter(btc.begin(), btc.begin() + 100);
  for (int ask = 0; ask < 2; ++ask) {
    auto s = make(cfg, btc);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->atr_at(299).has_value());
  }
  EXPECT_TRUE(make(cfg, copy)->atr_at(299).has_value());
  EXPECT_THROW(make(cfg, shorter)->atr_at(100), ValueError);  // built over its own 100
  Json other = cfg;
  other["sl_atr_len"] = 299;
  auto s = make(other, candles.at("ETH/USD"));
  EXPECT_FALSE(s->atr_at(297).has_value());
  EXPECT_TRUE(s->atr_at(298).has_value());
}

TEST(SideBySide, RunsEveryJobAndRethrowsTheFirstFailureInJobOrder) {
  std::vector<std::atomic<int>> runs(40);
  try {
    side_by_side(runs.size(), [&](std::size_t k) {
      ++runs[k];
      if (k == 7 || k == 31) throw std::runtime_error("job " + std::to_string(k));
    });
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job 7");
  }
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  side_by_side(0, [](std::size_t) { FAIL(); });
}

}  // namespace
}  // namespace qm
