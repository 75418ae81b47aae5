/*
 * Exercises the state file through StateStore and, where the store's own calls cannot show a fact
 * or cause a failure, through a second sqlite connection to the same path. Tests that open a store
 * do so in a temporary folder of their own, so no rows carry over from one to the next. The store
 * tests move from an empty file through saves, a save that fails midway, order intents and a
 * malformed snapshot row. The last test needs no file: it feeds plain JSON to retimed_snapshot.
 */
#include "engine/service/store/state_store.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/testing/engine_fixture.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

using testing::engine_cfg;
using testing::TempDir;

constexpr int64_t TF = 3600;

// Only reason and pnl vary, so two sample trades differ in nothing else. The pnl is taken as given
// and not worked out from the prices.
Trade trade(const std::string& reason, double pnl) {
  return Trade{"BTC/USD", Side::kLong, EntryEngine::kTrend, 1.0, 100.0, 101.0, 0, TF,
               pnl,       0.2,        reason};
}

// ---- the file ----

TEST(StateStore, NewFileHasItsEmptyTablesInWalMode) {
  TempDir dir;
  StateStore store(state_path(dir.path(), Mode::paper));
  EXPECT_EQ(store.path(), dir.path() / "state_paper.db");
  EXPECT_FALSE(store.load().has_value());
  EXPECT_TRUE(store.trades().empty());
  EXPECT_TRUE(store.equity().empty());
  EXPECT_TRUE(store.events().empty());

  // A second, read-only connection while the store is still open, which shows what is really in
  // the file and not just what the store reports.
  sqlite::Database db(store.path().string(), sqlite::kReadOnly, 1000);
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
  // The name filter drops SQLite's internal tables (sqlite_sequence, for one), and the sort gives
  // the list a fixed order to compare with.
  auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (tables.step()) names.push_back(tables.column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"cancels", "equity", "events", "intents", "state", "trades"}));
  EXPECT_TRUE(store.open_intents().empty());
}

TEST(StateStore, ModeWordsAreCheckedBeforeTheyNameAFile) {
  EXPECT_EQ(state_path("/d", parse_mode("live")), std::filesystem::path("/d/state_live.db"));
  EXPECT_EQ(state_path("/d", parse_mode("paper")), std::filesystem::path("/d/state_paper.db"));
  // The word becomes part of a file name, so case variants and path pieces must be refused.
  // find_mode reports this by an empty result, parse_mode by throwing.
  for (const char* bad : {"", "Paper", "../paper", "paper/../x", "sim"}) {
    EXPECT_FALSE(find_mode(bad)) << bad;
    EXPECT_THROW(parse_mode(bad), ValueError) << bad;
  }
}

TEST(StateStore, SavesAppendTradesReplaceEquityPointsAndKeepEventOrder) {
  TempDir dir;
  // The half second would be lost if saved_at were stored as a whole number.
  FakeClock clock(1'700'000'000.5);
  StateStore store(dir.path() / "state_paper.db", &clock);
  store.save(Json{{"n", 1}}, {trade("stop", -1.0)}, {{TF, 1000.0}, {2 * TF, 1001.0}}, {"a", "b"});
  clock.advance(10);
  // The point at 2 * TF is already stored with 1001.0 and becomes 1002.0. The one at TF is not in
  // this batch and must keep its 1000.0.
  store.save(Json{{"n", 2}}, {trade("signal", 2.5)}, {{2 * TF, 1002.0}}, {"c", "d"});

  EXPECT_EQ(store.load(), (Json{{"n", 2}}));
  auto trades = store.trades();
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0], trade("stop", -1.0));
  EXPECT_EQ(trades[1], trade("signal", 2.5));
  EXPECT_EQ(store.equity(), (EquityPoints{{TF, 1000.0}, {2 * TF, 1002.0}}));
  // Of the four lines the newest three are picked, then given oldest first.
  EXPECT_EQ(store.events(3), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(store.events(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(store.events(0).empty());

  // One saved_at per batch, from the store's clock.
  sqlite::Database db(store.path().string(), sqlite::kReadOnly, 1000);
  // Read by SQL because events() returns the lines without their times.
  auto st = db.prepare("SELECT saved_at FROM events ORDER BY id");
  std::vector<double> at;
  while (st.step()) at.push_back(st.column_double(0));
  EXPECT_EQ(at, (std::vector<double>{1'700'000'000.5, 1'700'000'000.5, 1'700'000'010.5,
                                     1'700'000'010.5}));

  store.put_snapshot(Json{{"n", 3}});
  EXPECT_EQ(store.load(), (Json{{"n", 3}}));
  EXPECT_EQ(store.trades().size(), 2u);

  // After a checkpoint the .db file alone holds everything.
  store.checkpoint();
  // The second connection is still open, but its statement ran to the end, so it holds no read
  // transaction that would keep the log from being emptied.
  EXPECT_EQ(std::filesystem::file_size(store.path().string() + "-wal"), 0u);
}

TEST(StateStore, AFailedSaveLeavesThePreviousStateWhole) {
  TempDir dir;
  StateStore store(dir.path() / "state_paper.db");
  store.save(Json{{"n", 1}}, {trade("stop", -1.0)}, {{TF, 1000.0}}, {"a"});
  {
    // The last write of the batch fails, after the snapshot, trades and equity were written.
    sqlite::Database db(store.path().string(), sqlite::kReadWrite, 1000);
    // A trigger is part of the database file, so it also fires for the store's own connection.
    // RAISE(ABORT) undoes just the failing insert; the rows written earlier in the batch go away
    // only if the store rolls its transaction back.
    db.exec("CREATE TRIGGER full_disk BEFORE INSERT ON events WHEN NEW.msg = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  EXPECT_THROW(store.save(Json{{"n", 2}}, {trade("signal", 2.0)}, {{TF, 5.0}, {2 * TF, 6.0}},
                          {"ok", "boom"}),
               sqlite::Error);
  EXPECT_EQ(store.load(), (Json{{"n", 1}}));
  EXPECT_EQ(store.trades().size(), 1u);
  // TF back at 1000.0, not 5.0, shows that a replaced point is restored as well as added ones
  // removed.
  EXPECT_EQ(store.equity(), (EquityPoints{{TF, 1000.0}}));
  EXPECT_EQ(store.events(), (std::vector<std::string>{"a"}));
  // The store stays usable.
  store.save(Json{{"n", 3}}, {}, {}, {"later"});
  // "ok" is missing too, although its insert came before the one that failed.
  EXPECT_EQ(store.events(), (std::vector<std::string>{"a", "later"}));
}

// An order intent is written on its own before the send and closed only by the save that
// holds the order's outcome; a save that fails leaves it open for the next start.
TEST(StateStore, OrderIntentsStayOpenUntilASaveHoldsTheirOutcome) {
  TempDir dir;
  StateStore store(dir.path() / "state_live.db");
  const Json stop = {{"pair", "BTC/USD"}, {"side", "sell"}, {"purpose", "protect"}};
  const int64_t a = store.open_intent(1'700'000'000.25, stop);
  const int64_t b = store.open_intent(1'700'000'001.0, Json{{"n", 2}});
  store.intent_placed(a, "OA-1");
  {
    // What a killed engine leaves: both open, read by a new connection.
    StateStore again(store.path());
    auto open = again.open_intents();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].id, a);
    EXPECT_EQ(open[0].at, 1'700'000'000.25);
    EXPECT_EQ(open[0].order, stop);
    EXPECT_EQ(open[0].txid, "OA-1");
    // Without a noted exchange id, an open intent means the order's fate is unknown: it may or may
    // not have been sent.
    EXPECT_EQ(open[1].txid, std::nullopt);
  }
  {
    sqlite::Database db(store.path().string(), sqlite::kReadWrite, 1000);
    db.exec("CREATE TRIGGER full_disk BEFORE INSERT ON events WHEN NEW.msg = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  // Closing a and b belongs to the same transaction as the event line, so the failed insert must
  // leave both open.
  EXPECT_THROW(store.save(Json{{"n", 1}}, {}, {}, {"boom"}, {a, b}), sqlite::Error);
  EXPECT_EQ(store.open_intent_count(), 2);
  // Only a is settled here; b stays open because this save does not name it.
  store.save(Json{{"n", 1}}, {}, {}, {}, {a});
  ASSERT_EQ(store.open_intents().size(), 1u);
  EXPECT_EQ(store.open_intents()[0].id, b);
  // A closed intent keeps its exchange id: that order is never taken for another.
  EXPECT_EQ(store.intent_txids(), (std::vector<std::string>{"OA-1"}));
}

TEST(StateStore, ASnapshotRowThatIsNotAnObjectIsRefused) {
  TempDir dir;
  StateStore store(dir.path() / "state_paper.db");
  {
    sqlite::Database db(store.path().string(), sqlite::kReadWrite, 1000);
    // Written by SQL to get text that is cut off and so not even valid JSON. load() must report
    // that as a ValueError too, not as the parser's own exception.
    db.exec("INSERT INTO state (k, v) VALUES ('snapshot', '[1, 2')");
  }
  EXPECT_THROW(store.load(), ValueError);
}

// ---- another candle size ----

TEST(Retimed, MovesAFlatSnapshotAndRefusesAHoldingOne) {
  // Flat means no positions, no pending orders and nothing tracked by the broker. last_t,
  // grid_state and dca_cycle_done are filled on purpose, so that the checks below can see them
  // emptied.
  Json snap = {{"version", 1},
               {"mode", "live"},
               {"cfg", {{"timeframe", "4h"}}},
               {"last_t", {{"BTC/USD", 100}}},
               {"broker", {{"cash", 50.0}, {"fees_paid", 1.0}, {"funding_paid", 0.0},
                           {"tracked", Json::object()}, {"pair_info", Json::object()}}},
               {"engine", {{"_loss_streak", 2}, {"positions", Json::array()},
                           {"pending", Json::array()},
                           {"grid_state", {{"BTC/USD", Json::object()}}},
                           {"dca_cycle_done", {{"BTC/USD", 100}}}}},
               {"saved_at", 5.5}};
  Json moved = retimed_snapshot(snap, Json{{"timeframe", "1h"}});
  EXPECT_EQ(moved["cfg"], (Json{{"timeframe", "1h"}}));
  EXPECT_EQ(moved["last_t"], Json::object());
  EXPECT_EQ(moved["engine"]["grid_state"], Json::object());
  EXPECT_EQ(moved["engine"]["dca_cycle_done"], Json::object());
  EXPECT_EQ(moved["engine"]["_loss_streak"], 2);
  EXPECT_EQ(moved["broker"], snap["broker"]);
  EXPECT_EQ(snap["cfg"]["timeframe"], "4h");  // a copy

  // Each refusal starts from a fresh copy of the flat snapshot with one thing added, so a throw
  // can only come from that addition.
  Json tracked = snap;
  tracked["broker"]["tracked"]["OABC-1"] = Json::object();
  EXPECT_THROW(retimed_snapshot(tracked, Json::object()), ValueError);
  Json holding = snap;
  holding["engine"]["positions"].push_back(Json::object());
  EXPECT_THROW(retimed_snapshot(holding, Json::object()), ValueError);
  Json ordering = snap;
  ordering["engine"]["pending"].push_back(Json::object());
  EXPECT_THROW(retimed_snapshot(ordering, Json::object()), ValueError);
}

}  // namespace
}  // namespace qm
