/*
 * Runs the candle store against a real database file in a temporary folder. The tests cover
 * replacing and ordering, time bounds, summaries, reopening, and the checks on both writing and
 * reading. Where the store itself would refuse a state, or a second reader is needed, a test opens
 * a raw connection to the same file.
 */
#include "engine/core/candle_store.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

// The low is c - 1, so c must be at least 1 for upsert to accept the bar; c = 1 gives a low of
// exactly 0, which is still allowed.
Candle bar(int64_t t, double c) { return {t, c, c + 1, c - 1, c, 10}; }

class CandleStoreTest : public ::testing::Test {
 protected:
  // Declared before store_, so the folder exists when the store opens and the connection is closed
  // before the folder object is destroyed.
  testing::TempDir dir_;
  CandleStore store_{dir_.path()};
};

TEST_F(CandleStoreTest, UpsertReplacesWholeRowsAndLoadsInTimeOrder) {
  EXPECT_EQ(store_.path(), dir_.path() / "candles.db");
  // Given newest first, so the ordered result below has to come from load and not from insertion
  // order.
  EXPECT_EQ(store_.upsert("BTC/USD", 60, {bar(7200, 2), bar(3600, 1)}), 2u);
  EXPECT_EQ(store_.upsert("BTC/USD", 60, {bar(7200, 5), bar(10800, 3)}), 2u);
  EXPECT_EQ(store_.upsert("BTC/USD", 60, {}), 0u);
  Candles want = {bar(3600, 1), bar(7200, 5), bar(10800, 3)};
  EXPECT_EQ(store_.load("BTC/USD", 60), want);
  EXPECT_TRUE(store_.load("BTC/USD", 240).empty());
  EXPECT_TRUE(store_.load("ETH/USD", 60).empty());
}

TEST_F(CandleStoreTest, LoadBoundsAreInclusiveAndZeroMeansNone) {
  store_.upsert("ETH/USD", 15, {bar(900, 1), bar(1800, 2), bar(2700, 3), bar(3600, 4)});
  struct Case {
    int64_t since, until;
    std::vector<int64_t> ts;
  };
  // The bounds 1800 and 2700 match stored times and show that both ends are included; 1000 falls
  // between candles, and since 3000 with until 1000 is a crossed range that yields nothing.
  for (const Case& c : std::vector<Case>{{0, 0, {900, 1800, 2700, 3600}},
                                         {1800, 0, {1800, 2700, 3600}},
                                         {0, 2700, {900, 1800, 2700}},
                                         {1000, 2700, {1800, 2700}},
                                         {3000, 1000, {}}}) {
    std::vector<int64_t> got;
    for (const Candle& k : store_.load("ETH/USD", 15, c.since, c.until)) got.push_back(k.t);
    EXPECT_EQ(got, c.ts) << "since " << c.since << " until " << c.until;
  }
}

TEST_F(CandleStoreTest, LatestTAndSummary) {
  EXPECT_FALSE(store_.latest_t("BTC/USD", 240).has_value());
  EXPECT_TRUE(store_.summary().empty());
  store_.upsert("SYN/USD", 240, {bar(14400, 1)});
  store_.upsert("BTC/USD", 240, {bar(28800, 1), bar(14400, 1)});
  store_.upsert("BTC/USD", 60, {bar(3600, 1), bar(7200, 1), bar(10800, 1)});
  EXPECT_EQ(store_.latest_t("BTC/USD", 240), 28800);
  EXPECT_EQ(store_.latest_t("BTC/USD", 60), 10800);
  // 60 comes before 240 because tf is ordered as a number; as text, "240" would sort first.
  std::vector<CandleSeriesInfo> want = {{"BTC/USD", 60, 3, 3600, 10800},
                                        {"BTC/USD", 240, 2, 14400, 28800},
                                        {"SYN/USD", 240, 1, 14400, 14400}};
  EXPECT_EQ(store_.summary(), want);
}

TEST_F(CandleStoreTest, PersistsAcrossConnectionsAndUsesWal) {
  store_.upsert("BTC/USD", 60, {bar(3600, 1)});
  // Closed first, so the value read next comes from the file through a new connection.
  store_.close();
  CandleStore again(dir_.path());
  EXPECT_EQ(again.latest_t("BTC/USD", 60), 3600);

  sqlite::Database raw(again.path().string(), sqlite::kReadWrite, 1000);
  {
    sqlite::Statement mode = raw.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
  }

  // A reader in the middle of a read does not hold up the writer's commit, and keeps its
  // own view until it ends.
  sqlite::Transaction read(raw, /*immediate=*/false);
  sqlite::Statement rows = raw.prepare("SELECT t FROM candles ORDER BY t");
  // A deferred transaction takes its snapshot at the first read, so this step must come before the
  // upsert. The view then holds only t = 3600.
  ASSERT_TRUE(rows.step());
  EXPECT_EQ(again.upsert("BTC/USD", 60, {bar(7200, 1)}), 1u);
  // The row for 7200 is committed by now, but lies outside the snapshot, so the reader finds no
  // second row.
  EXPECT_FALSE(rows.step());
  EXPECT_EQ(again.load("BTC/USD", 60).size(), 2u);
}

TEST_F(CandleStoreTest, BadCandlesAreRefusedAndNothingIsWritten) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  store_.upsert("BTC/USD", 60, {bar(3600, 1)});
  // Each candle spoils a different field, in the order o, h, l, c, v, so that no field can drop
  // out of the check unnoticed.
  for (Candle bad : {Candle{7200, nan, 1, 1, 1, 1}, Candle{7200, 1, inf, 1, 1, 1},
                     Candle{7200, 1, 1, -1, 1, 1}, Candle{7200, 1, 1, 1, -inf, 1},
                     Candle{7200, 1, 1, 1, 1, -0.5}}) {
    // The valid bar comes first and would change the close at 3600 from 1 to 9; the load below
    // shows that it was not written either.
    EXPECT_THROW(store_.upsert("BTC/USD", 60, {bar(3600, 9), bad}), ValueError);
  }
  EXPECT_EQ(store_.load("BTC/USD", 60), Candles{bar(3600, 1)});
  try {
    store_.upsert("BTC/USD", 60, {Candle{7200, 1, nan, 1, 1, 1}});
    ADD_FAILURE() << "a NaN high was stored";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "bad candle BTC/USD 60m t=7200: h=nan (prices and volume must be finite and not "
                 "negative)");
  }
}

TEST_F(CandleStoreTest, RowsThatAreNotCandlesFailTheLoad) {
  sqlite::Database raw(store_.path().string(), sqlite::kReadWrite, 1000);
  // These rows go in by raw SQL because upsert would refuse a NaN or cannot express them: a NULL
  // open, a fractional time, and a text as low. SQLite accepts all three under the table's
  // declared types.
  raw.exec("INSERT INTO candles VALUES ('A/USD', 60, 3600, NULL, 1, 1, 1, 1)");
  raw.exec("INSERT INTO candles VALUES ('B/USD', 60, 3600.5, 1, 1, 1, 1, 1)");
  raw.exec("INSERT INTO candles VALUES ('C/USD', 60, 3600, 1, 'x', 1, 1, 1)");
  for (const char* pair : {"A/USD", "B/USD", "C/USD"})
    EXPECT_THROW(store_.load(pair, 60), ValueError) << pair;
}

TEST_F(CandleStoreTest, PairNamesAreDataNotSql) {
  // Spliced into the SQL, this name would end the statement and empty the table; as a bound
  // parameter it is stored like any other pair.
  const std::string odd = "X'); DELETE FROM candles; --";
  store_.upsert("BTC/USD", 60, {bar(3600, 1)});
  store_.upsert(odd, 60, {bar(3600, 2)});
  EXPECT_EQ(store_.load(odd, 60), Candles{bar(3600, 2)});
  EXPECT_EQ(store_.summary().size(), 2u);
}

}  // namespace
}  // namespace qm
