/*
 * Runs the download against a scripted source, a store in a temporary directory and captured log
 * lines. The tests fill the source's answers, call fetch_history or record_forever, then check the
 * counts, the stored rows and the exact messages. A fake clock stands in for waiting, so the
 * endless loop is ended by its stop callback after a few sleeps.
 */
#include "engine/core/history.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "common/log.h"
#include "engine/core/testing/fake_ohlc_source.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t H = 3600;
constexpr int64_t T0 = 1'700'002'800;  // 2023-11-14 23:00 UTC, a whole hour

// The price fields follow c, so two bars at one time with different c tell an old row from its
// replacement.
Candle bar(int64_t t, double c = 100) { return {t, c, c + 1, c - 1, c, 5}; }

Candles hours(int64_t from, int count) {
  Candles out;
  for (int i = 0; i < count; ++i) out.push_back(bar(from + i * H, 100 + i));
  return out;
}

using FakeOhlc = testing::FakeOhlcSource;

// Member order matters: the directory is made before the store that opens it and removed after the
// store is gone.
class HistoryTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  CandleStore store_{dir_.path()};
  FakeOhlc source_;
  LogCapture log_;
};

TEST_F(HistoryTest, EmptyStoreAsksForRecentCandlesAndDropsTheFormingOne) {
  source_.answers["BTC/USD"] = hours(T0, 3);
  PairCounts counts = fetch_history(store_, {"BTC/USD"}, 60, source_);
  EXPECT_EQ(counts, (PairCounts{{"BTC/USD", 2}}));
  EXPECT_THAT(source_.calls, ElementsAre(FakeOhlc::Call{"BTC/USD", 60, std::nullopt}));
  EXPECT_EQ(store_.load("BTC/USD", 60), hours(T0, 2));
  ASSERT_EQ(log_.records().size(), 1u);
  EXPECT_EQ(log_.records()[0],
            (LogRecord{"quillmoor.data", LogLevel::Info,
                       "BTC/USD 60m: +2 candles (store now 2023-11-15 00:00)"}));
}

// The store ends at T0 + H and the answer starts there again, so that row is replaced (close 555),
// T0 + 2H is added and T0 + 3H is dropped as forming. Two rows are written but three are stored.
TEST_F(HistoryTest, LaterPullsAskSinceNewestAndReplaceRows) {
  store_.upsert("ETH/USD", 60, hours(T0, 2));
  Candles again = {bar(T0 + H, 555), bar(T0 + 2 * H), bar(T0 + 3 * H)};
  source_.answers["ETH/USD"] = again;
  EXPECT_EQ(fetch_history(store_, {"ETH/USD"}, 60, source_), (PairCounts{{"ETH/USD", 2}}));
  EXPECT_EQ(source_.calls[0].since, T0 + H);
  Candles stored = store_.load("ETH/USD", 60);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1], bar(T0 + H, 555));
  EXPECT_THAT(log_.messages(), ElementsAre("ETH/USD 60m: +2 candles (store now 2023-11-15 01:00)"));
}

// ETH/USD has no scripted answer, so this covers both an empty answer and one whose only candle is
// dropped.
TEST_F(HistoryTest, OnlyTheFormingCandleWritesNothing) {
  source_.answers["BTC/USD"] = {bar(T0)};
  EXPECT_EQ(fetch_history(store_, {"BTC/USD", "ETH/USD"}, 240, source_),
            (PairCounts{{"BTC/USD", 0}, {"ETH/USD", 0}}));
  EXPECT_TRUE(store_.summary().empty());
  EXPECT_THAT(log_.messages(), ElementsAre("BTC/USD 240m: +0 candles (store now 1970-01-01 00:00)",
                                           "ETH/USD 240m: +0 candles (store now 1970-01-01 00:00)"));
}

// Two calls are recorded: the failing one counts, and SOL/USD is never asked for.
TEST_F(HistoryTest, ErrorStopsAtThePairAndKeepsEarlierPairs) {
  for (const char* p : {"BTC/USD", "ETH/USD", "SOL/USD"}) source_.answers[p] = hours(T0, 3);
  source_.failing = {"ETH/USD"};
  EXPECT_THROW(fetch_history(store_, {"BTC/USD", "ETH/USD", "SOL/USD"}, 60, source_),
               std::runtime_error);
  EXPECT_EQ(store_.load("BTC/USD", 60).size(), 2u);
  EXPECT_EQ(source_.calls.size(), 2u);
  EXPECT_FALSE(store_.latest_t("SOL/USD", 60).has_value());
}

// The second candle is valid, yet nothing is stored: one bad candle refuses the whole batch.
TEST_F(HistoryTest, BadCandleFromTheExchangeIsAnErrorNotARow) {
  Candles got = hours(T0, 3);
  got[0].c = -1;
  source_.answers["BTC/USD"] = got;
  EXPECT_THROW(fetch_history(store_, {"BTC/USD"}, 60, source_), ValueError);
  EXPECT_TRUE(store_.summary().empty());
}

TEST_F(HistoryTest, WarnsWhenTheDownloadLeavesAGap) {
  store_.upsert("BTC/USD", 60, hours(T0, 1));
  // Each pull stores its first candle, so the newest stored one moves along.
  struct Case {
    int64_t first;
    bool gap;
  };
  // The newest stored candle goes T0, T0, T0 + H. Starting at T0 + H is exactly one candle on and
  // gives no warning; starting at T0 + 3H skips T0 + 2H and does.
  for (const Case& c : {Case{T0, false}, Case{T0 + H, false}, Case{T0 + 3 * H, true}}) {
    LogCapture log;
    source_.answers["BTC/USD"] = {bar(c.first), bar(c.first + H)};
    fetch_history(store_, {"BTC/USD"}, 60, source_);
    std::vector<LogRecord> warnings;
    for (const LogRecord& r : log.records())
      if (r.level == LogLevel::Warning) warnings.push_back(r);
    if (!c.gap) {
      EXPECT_THAT(warnings, IsEmpty()) << c.first;
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message,
                "BTC/USD 60m: stored history has a gap — newest stored 2023-11-15 00:00, "
                "first downloaded 2023-11-15 02:00");
    }
  }
}

TEST(SecondsToNextPull, WakesFifteenSecondsAfterEachBoundaryAtMostHourly) {
  struct Case {
    double now;
    int tf;
    double sleep;
  };
  // On a boundary the wait runs to the next one, 900 + 15 = 915 s. At 14000 s into a 4-hour candle
  // it is 400 + 15 = 415 s, and the daily case would be 86405 s without the cap.
  for (const Case& c : {Case{900.0 * 1000, 15, 915}, Case{900.0 * 1000 + 890, 15, 25},
                        Case{900.0 * 1000 + 899.5, 15, 15.5}, Case{3600.0 * 5 + 60, 60, 3555},
                        Case{86400.0 * 100 + 10, 1440, 3600}, Case{14400.0 * 9 + 14000, 240, 415}}) {
    EXPECT_DOUBLE_EQ(seconds_to_next_pull(c.now, c.tf), c.sleep) << c.now << " " << c.tf;
  }
  EXPECT_THROW(seconds_to_next_pull(0, 0), ValueError);
}

// The first pull fails 100 s into the quarter, and the loop sleeps 900 - 100 + 15 = 815 s. Later
// sleeps are 900 s each, because a wake-up is already 15 s past its boundary.
TEST_F(HistoryTest, RecordForeverSurvivesErrorsAndSleepsToTheNextQuarter) {
  FakeClock clock(900.0 * 1'900'000 + 100);  // 100 s into a quarter hour
  source_.failing = {"BTC/USD"};
  std::vector<double> woke;
  record_forever(store_, {"BTC/USD"}, 15, source_, clock, [&] {
    woke.push_back(clock.now());
    // The callback runs between pulls, so it sets up the next answer: the candle that has just
    // closed, and the one forming since the boundary 15 s ago.
    source_.failing.clear();
    source_.answers["BTC/USD"] = {bar(static_cast<int64_t>(clock.now()) - 15 - 900),
                                  bar(static_cast<int64_t>(clock.now()) - 15)};
    return woke.size() == 3;
  });
  const double q = 900.0 * 1'900'001;
  EXPECT_THAT(woke, ElementsAre(q + 15, q + 900 + 15, q + 1800 + 15));
  std::vector<std::string> msgs = log_.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0], "fetch failed: EService:Unavailable");
  EXPECT_EQ(log_.records()[0].level, LogLevel::Warning);
  // The second and third pulls store one closed candle each; the answer set at the last callback
  // is never fetched.
  EXPECT_EQ(store_.load("BTC/USD", 15).size(), 2u);
}

// The clock starts on a day boundary, so all five waits hit the 3600 s cap, with one pull before
// each.
TEST_F(HistoryTest, RecordForeverOnDailyCandlesSleepsAtMostAnHour) {
  FakeClock clock(86400.0 * 20000);
  int passes = 0;
  record_forever(store_, {"BTC/USD"}, 1440, source_, clock, [&] { return ++passes == 5; });
  EXPECT_DOUBLE_EQ(clock.slept(), 5 * 3600.0);
  EXPECT_EQ(source_.calls.size(), 5u);
}

}  // namespace
}  // namespace qm
