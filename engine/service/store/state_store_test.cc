#include "engine/service/store/state_store.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/testing/engine_fixture.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

using testing::engine_cfg;
using testing::flat;
using testing::NeverFillBroker;
using testing::scripted_factory;
using testing::TempDir;

constexpr int64_t TF = 3600;

Candles hourly(int64_t first_t, int n, double px = 100.0) {
  Candles cs;
  for (int k = 0; k < n; ++k) cs.push_back(flat(first_t + k * TF, px));
  return cs;
}

Trade trade(const std::string& reason, double pnl) {
  return Trade{"BTC/USD", Side::kLong, EntryEngine::kTrend, 1.0, 100.0, 101.0, 0, TF,
               pnl,       0.2,        reason};
}

// ---- the file ----

TEST(StateStore, NewFileHasFiveEmptyTablesInWalMode) {
  TempDir dir;
  StateStore store(state_path(dir.path(), "paper"));
  EXPECT_EQ(store.path(), dir.path() / "state_paper.db");
  EXPECT_FALSE(store.load().has_value());
  EXPECT_TRUE(store.trades().empty());
  EXPECT_TRUE(store.equity().empty());
  EXPECT_TRUE(store.events().empty());

  sqlite::Database db(store.path().string(), sqlite::kReadOnly, 1000);
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.column_text(0), "wal");
  auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  while (tables.step()) names.push_back(tables.column_text(0));
  EXPECT_EQ(names, (std::vector<std::string>{"equity", "events", "intents", "state", "trades"}));
  EXPECT_TRUE(store.open_intents().empty());
}

TEST(StateStore, ModeWordsAreCheckedBeforeTheyNameAFile) {
  EXPECT_EQ(state_path("/d", "live"), std::filesystem::path("/d/state_live.db"));
  for (const char* bad : {"", "Paper", "../paper", "paper/../x", "sim"})
    EXPECT_THROW(state_path("/d", bad), ValueError) << bad;
}

TEST(StateStore, SavesAppendTradesReplaceEquityPointsAndKeepEventOrder) {
  TempDir dir;
  FakeClock clock(1'700'000'000.5);
  StateStore store(dir.path() / "state_paper.db", &clock);
  store.save(Json{{"n", 1}}, {trade("stop", -1.0)}, {{TF, 1000.0}, {2 * TF, 1001.0}}, {"a", "b"});
  clock.advance(10);
  store.save(Json{{"n", 2}}, {trade("signal", 2.5)}, {{2 * TF, 1002.0}}, {"c", "d"});

  EXPECT_EQ(store.load(), (Json{{"n", 2}}));
  auto trades = store.trades();
  ASSERT_EQ(trades.size(), 2u);
  EXPECT_EQ(trades[0], trade("stop", -1.0));
  EXPECT_EQ(trades[1], trade("signal", 2.5));
  EXPECT_EQ(store.equity(), (EquityPoints{{TF, 1000.0}, {2 * TF, 1002.0}}));
  EXPECT_EQ(store.events(3), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(store.events(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(store.events(0).empty());

  // One saved_at per batch, from the store's clock.
  sqlite::Database db(store.path().string(), sqlite::kReadOnly, 1000);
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
  EXPECT_EQ(std::filesystem::file_size(store.path().string() + "-wal"), 0u);
}

TEST(StateStore, AFailedSaveLeavesThePreviousStateWhole) {
  TempDir dir;
  StateStore store(dir.path() / "state_paper.db");
  store.save(Json{{"n", 1}}, {trade("stop", -1.0)}, {{TF, 1000.0}}, {"a"});
  {
    // The last write of the batch fails, after the snapshot, trades and equity were written.
    sqlite::Database db(store.path().string(), sqlite::kReadWrite, 1000);
    db.exec("CREATE TRIGGER full_disk BEFORE INSERT ON events WHEN NEW.msg = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  EXPECT_THROW(store.save(Json{{"n", 2}}, {trade("signal", 2.0)}, {{TF, 5.0}, {2 * TF, 6.0}},
                          {"ok", "boom"}),
               sqlite::Error);
  EXPECT_EQ(store.load(), (Json{{"n", 1}}));
  EXPECT_EQ(store.trades().size(), 1u);
  EXPECT_EQ(store.equity(), (EquityPoints{{TF, 1000.0}}));
  EXPECT_EQ(store.events(), (std::vector<std::string>{"a"}));
  // The store stays usable.
  store.save(Json{{"n", 3}}, {}, {}, {"later"});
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
    EXPECT_EQ(open[1].txid, std::nullopt);
  }
  {
    sqlite::Database db(store.path().string(), sqlite::kReadWrite, 1000);
    db.exec("CREATE TRIGGER full_disk BEFORE INSERT ON events WHEN NEW.msg = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  EXPECT_THROW(store.save(Json{{"n", 1}}, {}, {}, {"boom"}, {a, b}), sqlite::Error);
  EXPECT_EQ(store.open_intent_count(), 2);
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
    db.exec("INSERT INTO state (k, v) VALUES ('snapshot', '[1, 2')");
  }
  EXPECT_THROW(store.load(), ValueError);
}

// ---- bar index and candle time ----

TEST(BarTime, IndexAndTimeConvertBothWays) {
  const Candles w = hourly(100 * TF, 5);  // times 100h .. 104h
  struct Case {
    int64_t i, t;
  };
  for (const Case& c : std::vector<Case>{{0, 100 * TF}, {4, 104 * TF}, {-1, 99 * TF},
                                         {-3, 97 * TF}, {5, 105 * TF}, {9, 109 * TF}}) {
    EXPECT_EQ(time_of(w, c.i, TF), c.t) << c.i;
    EXPECT_EQ(index_of(w, c.t, TF), c.i) << c.i;
  }
  // Times that are no candle time: partial lengths before the window count whole; inside
  // or past it they count from the newest candle, rounded down.
  EXPECT_EQ(index_of(w, 100 * TF - 1, TF), -1);
  EXPECT_EQ(index_of(w, 97 * TF + 1, TF), -3);
  EXPECT_EQ(index_of(w, 105 * TF - 1, TF), 4);
  // Empty window.
  EXPECT_EQ(time_of({}, 7, TF), 7 * TF);
  EXPECT_EQ(time_of({}, -2, TF), -2 * TF);
  EXPECT_EQ(index_of({}, 123456, TF), 0);
}

TEST(BarTime, AGapInTheWindowCountsFromTheNewestCandle) {
  Candles w = hourly(0, 3);
  Candles tail = hourly(10 * TF, 2);
  w.insert(w.end(), tail.begin(), tail.end());  // 0h,1h,2h, 10h,11h
  EXPECT_EQ(index_of(w, 5 * TF, TF), 4 + (5 - 11));
}

TEST(BarTime, OverflowIsRefused) {
  const Candles w = hourly(0, 2);
  EXPECT_THROW(time_of(w, std::numeric_limits<int64_t>::max(), TF), ValueError);
  EXPECT_THROW(time_of({}, std::numeric_limits<int64_t>::min(), TF), ValueError);
  EXPECT_THROW(index_of(w, std::numeric_limits<int64_t>::min(), TF), ValueError);
  EXPECT_THROW(time_of(w, 1, 0), ValueError);
}

// ---- the engine's state ----

class EngineState : public ::testing::Test {
 protected:
  Json cfg = engine_cfg();
  NeverFillBroker broker{cfg, 1000.0};
  CandleMap candles;
  std::unique_ptr<Engine> eng;

  void make(CandleMap windows) {
    candles = std::move(windows);
    eng = std::make_unique<Engine>(cfg, broker, candles, scripted_factory());
  }

  static PendingOrder order(const std::string& pair, int64_t bar) {
    PendingOrder o{pair, OrderSide::kBuy, 0.5, 99.5, Purpose::kEntry, bar, Json::object()};
    o.meta["side"] = "long";
    o.meta["engine"] = "trend";
    return o;
  }

  void fill_fields() {
    eng->next_id = 7;
    eng->start_equity = 1000.0;
    eng->peak_equity = 1100.5;
    eng->paused_reason = "paused by you";
    eng->day = 19700;
    eng->day_start_equity = 1050.25;
    eng->trades_today = 2;
    eng->loss_streak = 1;
    eng->last_loss_t["BTC/USD"] = 5 * TF;
    eng->last_stop_out["ETH/USD"] = 6 * TF;
    eng->last_funding_t = 28800;
    Position p;
    p.id = 6;
    p.pair = "BTC/USD";
    p.qty = 0.25;
    p.entry = 101.5;
    p.opened_t = 3 * TF;
    p.fees = 0.1;
    p.stop = 95.0;
    eng->positions.push_back(p);
    eng->grid_state["ETH/USD"] = GridLadder{{90, 95, 100}, 0.3, 90, 100, false};
  }
};

TEST_F(EngineState, SnapshotKeysComeInOrderAndBarsAsTimes) {
  make({{"BTC/USD", hourly(100 * TF, 10)}, {"ETH/USD", hourly(100 * TF, 10)}});
  fill_fields();
  eng->pending.push_back(order("BTC/USD", 9));
  eng->pending.push_back(order("ETH/USD", -3));
  eng->dca_cycle_done["BTC/USD"] = 12;
  Json s = snapshot_engine(*eng, TF);

  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want(std::begin(ENGINE_SCALARS), std::end(ENGINE_SCALARS));
  for (const char* k : {"positions", "pending", "grid_state", "dca_cycle_done"}) want.push_back(k);
  EXPECT_EQ(keys, want);

  EXPECT_EQ(s["pending"][0]["placed_t"], 109 * TF);
  EXPECT_EQ(s["pending"][1]["placed_t"], 97 * TF);
  EXPECT_EQ(s["dca_cycle_done"]["BTC/USD"], 112 * TF);
  EXPECT_EQ(text::dump(s["grid_state"]),
            R"({"ETH/USD":{"levels":[90.0,95.0,100.0],"qty_per_level":0.3,"low":90.0,"high":100.0,"stopped":false}})");
  EXPECT_EQ(s["paused_reason"], "paused by you");
  EXPECT_EQ(s["_day"], 19700);
}

TEST_F(EngineState, RestoreOverRebuiltAndTrimmedWindowsKeepsEveryBarAtItsCandle) {
  // Saved over a 2900-candle window; restored over the last 2000 candles of it.
  make({{"BTC/USD", hourly(0, 2900)}});
  fill_fields();
  eng->pending.push_back(order("BTC/USD", 2500));
  eng->pending.push_back(order("BTC/USD", -3));
  eng->pending.push_back(order("SOL/USD", 4));  // a pair without a window
  eng->dca_cycle_done["BTC/USD"] = 2899;
  Json s = text::parse(text::dump(snapshot_engine(*eng, TF)));

  NeverFillBroker b2(cfg, 1.0);
  CandleMap trimmed{{"BTC/USD", hourly(900 * TF, 2000)}};
  Engine back(cfg, b2, trimmed, scripted_factory());
  restore_engine(back, s, TF);
  EXPECT_EQ(back.pending[0].placed_bar, 1600);
  EXPECT_EQ(back.pending[1].placed_bar, -903);
  EXPECT_EQ(back.pending[2].placed_bar, 0);
  EXPECT_EQ(back.dca_cycle_done["BTC/USD"], 1999);

  // Over the same window every field comes back as it was, -3 included; an order of a
  // pair without a window comes back on bar 0.
  Engine same(cfg, b2, candles, scripted_factory());
  restore_engine(same, s, TF);
  std::vector<PendingOrder> want = eng->pending;
  want[2].placed_bar = 0;
  EXPECT_EQ(same.pending, want);
  EXPECT_EQ(same.positions, eng->positions);
  EXPECT_EQ(same.grid_state, eng->grid_state);
  EXPECT_EQ(same.dca_cycle_done, eng->dca_cycle_done);
  EXPECT_EQ(same.next_id, 7);
  EXPECT_EQ(same.peak_equity, 1100.5);
  EXPECT_EQ(same.paused_reason, "paused by you");
  EXPECT_EQ(same.day, 19700);
  EXPECT_EQ(same.day_start_equity, 1050.25);
  EXPECT_EQ(same.trades_today, 2);
  EXPECT_EQ(same.loss_streak, 1);
  EXPECT_EQ(same.last_loss_t, eng->last_loss_t);
  EXPECT_EQ(same.last_stop_out, eng->last_stop_out);
  EXPECT_EQ(same.last_funding_t, 28800);
}

TEST_F(EngineState, RestoreRefusesMissingScalarsAndUnknownFieldsAndChangesNothing) {
  make({{"BTC/USD", hourly(0, 10)}});
  fill_fields();
  eng->pending.push_back(order("BTC/USD", 2));
  const Json good = snapshot_engine(*eng, TF);

  std::vector<std::pair<std::string, Json>> bad;
  for (std::string_view k : ENGINE_SCALARS) {
    Json s = good;
    s.erase(std::string(k));
    bad.emplace_back("without " + std::string(k), s);
  }
  Json s = good;
  s["positions"][0]["leverage"] = 2;
  bad.emplace_back("position field", s);
  s = good;
  s["pending"][0]["expires"] = 3;
  bad.emplace_back("order field", s);
  s = good;
  s["pending"][0].erase("placed_t");
  bad.emplace_back("no placed_t", s);
  s = good;
  s["grid_state"]["ETH/USD"]["spacing"] = 1;
  bad.emplace_back("grid field", s);
  s = good;
  s["_next_id"] = 1.5;
  bad.emplace_back("fractional id", s);
  s = good;
  s["_day"] = "monday";
  bad.emplace_back("mistyped day", s);

  NeverFillBroker b2(cfg, 1.0);
  for (const auto& [name, state] : bad) {
    Engine fresh(cfg, b2, candles, scripted_factory());
    EXPECT_THROW(restore_engine(fresh, state, TF), ValueError) << name;
    EXPECT_TRUE(fresh.positions.empty() && fresh.pending.empty() && fresh.next_id == 1) << name;
  }
}

// ---- another candle size ----

TEST(Retimed, MovesAFlatSnapshotAndRefusesAHoldingOne) {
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
