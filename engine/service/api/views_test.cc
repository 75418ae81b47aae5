/*
 * Tests the JSON views against real files in temporary directories. The fixture puts the candle
 * store and the state file in one directory and gives the views a fixed clock, so each expected
 * figure can be worked out by hand. Most state tests store candles, save a snapshot through
 * StateFile and then read it back through ReadViews. The remaining tests call the valuation
 * helpers and the candle, log and settings payloads directly. Many compare dumped text, which pins
 * member order and number format as well as values.
 */
#include "engine/service/api/views.h"

#include <gtest/gtest.h>

#include <functional>

#include <atomic>
#include <fstream>
#include <limits>
#include <thread>

#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "engine/core/settings/money.h"
#include "engine/core/settings/presets.h"
#include "engine/core/testing/engine_fixture.h"
#include "common/testing/temp_dir.h"
#include "common/text/number_text.h"
#include "engine/service/store/state_reader.h"
#include "engine/service/testing/state_file.h"

namespace qm {
namespace {

using testing::engine_cfg;
using testing::snapshot_json;
using testing::StateFile;
using testing::TempDir;

// Goes through to_json so that the record has the engine's own member names. high_water starts at
// the entry price, as if the price had not moved yet.
Json position(int64_t id, const std::string& pair, Side side, double qty, double entry) {
  Position p;
  p.id = id;
  p.pair = pair;
  p.side = side;
  p.qty = qty;
  p.entry = entry;
  p.opened_t = 3600;
  p.high_water = entry;
  return to_json(p);
}

// With a quantity of 1 and an entry of 100, the exit of 100 + pnl agrees with the stored profit,
// and no fee enters the sum.
Trade trade(double pnl) {
  Trade t;
  t.pair = "BTC/USD";
  t.qty = 1;
  t.entry = 100;
  t.exit = 100 + pnl;
  t.opened_t = 0;
  t.closed_t = 3600;
  t.pnl = pnl;
  t.reason = "signal";
  return t;
}

// Shared setup for the tests that read a state file. Members are built in declaration order, so
// dir must stay above state_path, whose initialiser calls it.
class ViewsTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The half second shows whether a view cuts the time to whole seconds.
  FakeClock clock{1'700'000'123.5};
  std::filesystem::path state_path = dir.path() / "state_paper.db";

  void store_candles() {
    CandleStore store(dir.path());
    // The candle at 10800 lies after the last step the snapshot records for BTC/USD, 7200. Its
    // price of 999 is a trap: a view that took the newest candle would value the 0.5 long at 499.5
    // instead of 55.
    store.upsert("BTC/USD", 60, {testing::flat(3600, 105), testing::flat(7200, 110),
                                 testing::flat(10800, 999)});
    store.upsert("ETH/USD", 60, {testing::flat(3600, 40)});
  }

  // Three positions: a long whose price rose, a short whose price fell, and one on a pair
  // with no stored candles; one pending order; cash 1000.
  Json snapshot(const Json& cfg_over = Json::object()) {
    Json over = {{"pairs", {"BTC/USD", "ETH/USD", "SOL/USD"}}, {"timeframe", "1h"}};
    // The caller's settings are laid over these, so a test may replace the pairs or the timeframe
    // too.
    for (auto& [k, v] : cfg_over.items()) over[k] = v;
    Json positions = Json::array({position(1, "BTC/USD", Side::kLong, 0.5, 100),
                                  position(2, "ETH/USD", Side::kShort, 2, 50),
                                  position(3, "SOL/USD", Side::kLong, 1, 10)});
    PendingOrder o;
    o.pair = "BTC/USD";
    o.qty = 0.25;
    o.price = 95.0;
    o.purpose = Purpose::kExit;
    o.meta.pos_id = 1;
    o.meta.reason = "signal";
    Json pending = Json::array({to_json(o)});
    // The saved order needs the time it was placed; a record without it is refused, as a later
    // test checks.
    pending[0]["placed_t"] = 7200;
    // SOL/USD gets no last step here and has no candles, so it is the pair without a price.
    Json s = snapshot_json("paper", engine_cfg(over), {{"BTC/USD", 7200}, {"ETH/USD", 3600}},
                           1000.0, positions, pending, 1'700'000'000.25);
    // Five decimals, so that the status view has something to round: 1.2346.
    s["broker"]["fees_paid"] = 1.23456;
    return s;
  }
};

TEST_F(ViewsTest, WithoutAStateFileEveryViewIsEmptyAndNoFileIsMade) {
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
  EXPECT_EQ(text::dump(v.status()), R"({"mode":"paper","ready":false})");
  EXPECT_EQ(text::dump(v.positions()), R"({"positions":[],"orders":[]})");
  EXPECT_EQ(text::dump(v.equity(10)), R"({"equity":[],"now":null,"start":null})");
  EXPECT_EQ(text::dump(v.trades(50)),
            R"({"trades":[],"count":0,"net_pnl":0.0,"wins":0,"losses":0})");
  EXPECT_EQ(text::dump(v.events(50)), R"({"events":[]})");
  // Reading must not create the database, or a mere look would leave an empty state file behind.
  EXPECT_FALSE(std::filesystem::exists(state_path));
}

TEST_F(ViewsTest, StatusAndPositionsValueTheSavedBotAtItsLastSteppedPrices) {
  store_candles();
  StateFile f(state_path);
  f.put_snapshot(snapshot());
  // One gain, one loss and one zero: the net is 5, and 1 win in 3 gives the rate 0.3333.
  for (double pnl : {10.0, -5.0, 0.0}) f.add_trade(trade(pnl));
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);

  const Json s = v.status();
  // 1000 cash + (50 + 5) long + (100 + 20) short + 10 at entry for the unpriced pair.
  Json want = Json::object();
  // Members are added in the order the view must give them, because the two records are compared
  // as text.
  want["mode"] = "paper";
  want["ready"] = true;
  want["engine"] = "trend";
  want["timeframe"] = "1h";
  want["pairs"] = {"BTC/USD", "ETH/USD", "SOL/USD"};
  want["market_mode"] = "spot";
  want["equity"] = 1185.0;
  want["cash"] = 1000.0;
  want["start"] = s["start"];
  // Uses the start the view reported; that value is itself checked against the settings below.
  want["return_pct"] = text::round_to(1185.0 / s["start"].get<double>() - 1, 6);
  want["fees_paid"] = 1.2346;
  want["funding_paid"] = 0.0;
  want["open_positions"] = 3;
  want["resting_orders"] = 1;
  want["max_positions"] = s["max_positions"];
  want["trades"] = 3;
  want["wins"] = 1;
  want["losses"] = 2;  // a trade of exactly 0 counts as a loss
  want["win_rate"] = 0.3333;
  want["realized_pnl"] = 5.0;
  want["enough_trades"] = false;
  want["paused"] = false;
  want["paused_reason"] = nullptr;
  want["paused_by_user"] = false;
  want["peak_equity"] = 1000.0;
  want["breakeven_move"] = *settings::breakeven_move(snapshot()["cfg"]);
  // BTC/USD is priced at its candle of 7200, not the later 999. SOL/USD is left out rather than
  // shown at its entry price.
  want["prices"] = {{"BTC/USD", 110.0}, {"ETH/USD", 40.0}};
  want["last_t"] = {{"BTC/USD", 7200}, {"ETH/USD", 3600}};
  want["saved_at"] = 1'700'000'000.25;
  EXPECT_EQ(text::dump(s), text::dump(want));
  EXPECT_EQ(s["start"], snapshot()["cfg"]["sim_start_balance"]);

  const Json p = v.positions();
  ASSERT_EQ(p["positions"].size(), 3u);
  // Bought 0.5 at 100, now at 110: the gain is 0.5 * 10 = 5, which is 0.1 of the 50 paid, and the
  // value is 55.
  const Json& lng = p["positions"][0];
  EXPECT_EQ(text::dump(lng["price"]), "110.0");
  EXPECT_EQ(text::dump(lng["unrealized"]), "5.0");
  EXPECT_EQ(text::dump(lng["unrealized_pct"]), "0.1");
  EXPECT_EQ(text::dump(lng["value"]), "55.0");
  EXPECT_EQ(text::dump(p["positions"][1]["unrealized"]), "20.0");  // short, price fell
  EXPECT_EQ(text::dump(p["positions"][2]["unrealized"]), "0.0");   // no price: at entry
  // The saved members come first, then the four view members.
  auto keys = [](const Json& o) {
    std::vector<std::string> k;
    for (auto& [key, v] : o.items()) k.push_back(key);
    return k;
  };
  auto pk = keys(lng);
  ASSERT_GE(pk.size(), 4u);
  // Checks the last four names alone, so a new saved member does not break the test.
  EXPECT_EQ(std::vector<std::string>(pk.end() - 4, pk.end()),
            (std::vector<std::string>{"price", "unrealized", "unrealized_pct", "value"}));
  EXPECT_EQ(text::dump(p["orders"]),
            R"([{"pair":"BTC/USD","side":"buy","qty":0.25,"price":95.0,"purpose":"exit",)"
            R"("placed_t":7200,"txid":null,"pos_id":1}])");
  EXPECT_EQ(keys(p), (std::vector<std::string>{"positions", "orders", "prices", "grid"}));
  EXPECT_EQ(text::dump(p["grid"]), "{}");
}

TEST_F(ViewsTest, EquityCountsFuturesMarginAndStartFollowsTheMode) {
  store_candles();
  {
    StateFile f(state_path);
    Json s = snapshot_json("paper",
                           engine_cfg({{"pairs", {"BTC/USD"}}, {"timeframe", "1h"},
                                       {"market_mode", "futures"}, {"leverage", 5}}),
                           {{"BTC/USD", 7200}}, 500.0,
                           Json::array({position(1, "BTC/USD", Side::kLong, 1, 100)}));
    f.put_snapshot(s);
  }
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
  // Under futures the position ties up its margin rather than its full cost, so 20 is added back
  // instead of 100.
  EXPECT_EQ(v.status()["equity"], 530.0);  // 500 + 100 / 5 + (110 - 100)

  // A live bot with a budget of 0 has no return to show.
  {
    // The mode picks the file: the live view reads state_live.db and does not see the paper state
    // saved above.
    StateFile f(dir.path() / "state_live.db");
    f.put_snapshot(snapshot_json("live", engine_cfg({{"pairs", {"BTC/USD"}}, {"timeframe", "1h"}}),
                                 {{"BTC/USD", 7200}}, 0.0));
  }
  ReadViews live(Mode::live, dir.path(), dir.path(), clock);
  const Json s = live.status();
  EXPECT_EQ(s["start"], 0.0);
  // With a start of 0 the usual equity / start - 1 would divide by zero; the view answers 0.0.
  EXPECT_EQ(text::dump(s["return_pct"]), "0.0");
}

TEST_F(ViewsTest, TradesEquityAndEventsHonourTheirLimits) {
  store_candles();
  StateFile f(state_path);
  f.put_snapshot(snapshot());
  for (double pnl : {1.0, 2.0, 3.0}) f.add_trade(trade(pnl));
  // Points run from 3600 to 18000 with equity 1001 to 1005, so time and value both tell which ones
  // were kept.
  for (int64_t t = 1; t <= 5; ++t) f.add_equity(t * 3600, 1000.0 + static_cast<double>(t));
  f.add_events({"a", "b", "c", "d"}, 1.5);
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);

  const Json tr = v.trades(2);
  ASSERT_EQ(tr["trades"].size(), 2u);
  EXPECT_EQ(tr["trades"][0]["id"], 3);  // newest first
  EXPECT_EQ(text::dump(tr["trades"][0]["qty"]), "1.0");
  // The limit shortens the list but not the totals: all three trades count, and 1 + 2 + 3 = 6.
  EXPECT_EQ(tr["count"], 3);
  EXPECT_EQ(tr["net_pnl"], 6.0);

  const Json eq = v.equity(3);
  // The limit keeps the newest three points but lists them oldest first, the reverse of trades and
  // events.
  EXPECT_EQ(text::dump(eq["equity"]), "[[10800,1003.0],[14400,1004.0],[18000,1005.0]]");
  // The time is the larger of the two last steps, 7200 and 3600, not the last point of the curve.
  EXPECT_EQ(text::dump(eq["now"]), "[7200,1185.0]");  // the newest stepped candle
  EXPECT_EQ(eq["start"], snapshot()["cfg"]["sim_start_balance"]);

  const Json ev = v.events(3);
  EXPECT_EQ(text::dump(ev), R"({"events":[{"id":4,"saved_at":1.5,"msg":"d"},)"
                            R"({"id":3,"saved_at":1.5,"msg":"c"},{"id":2,"saved_at":1.5,"msg":"b"}]})");
}

TEST_F(ViewsTest, NowFallsBackToTheWallClockWithoutSteppedCandles) {
  StateFile f(state_path);
  Json s = snapshot();
  // With no step recorded for any pair, the time has to come from the clock.
  s["last_t"] = Json::object();
  f.put_snapshot(s);
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
  // The clock stands at 1'700'000'123.5; the fraction is dropped.
  EXPECT_EQ(v.equity(10)["now"][0], 1'700'000'123);
}

TEST_F(ViewsTest, AKeptViewSeesEverySaveAndAStateFileSetAside) {
  store_candles();
  // The view is made before the file exists and kept throughout, so it must notice the file
  // appear, change, vanish and be replaced.
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
  EXPECT_FALSE(v.status()["ready"]);
  {
    StateFile f(state_path);
    f.put_snapshot(snapshot());
    EXPECT_EQ(v.status()["cash"], 1000.0);
    Json s = snapshot();
    s["broker"]["cash"] = 900.0;
    f.put_snapshot(s);
    // The second save goes to the same open file, so a snapshot remembered from the first read
    // would still show 1000.
    EXPECT_EQ(v.status()["cash"], 900.0);
    EXPECT_EQ(v.trades(5)["count"], 0);
    f.add_trade(trade(1.0));
    EXPECT_EQ(v.status()["trades"], 1);
    EXPECT_EQ(v.trades(5)["count"], 1);
  }
  // A reset moves the file aside; until the new run saves there is no snapshot.
  std::filesystem::rename(state_path, dir.path() / "state_paper.db.bak-1");
  // SQLite keeps its write-ahead log and shared memory beside the database, and they must move
  // with it, or the new file would meet a log that is not its own. Either may be absent, so the
  // error code is ignored.
  for (const char* side : {"-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(state_path.string() + side,
                            dir.path() / (std::string("state_paper.db.bak-1") + side), ec);
  }
  EXPECT_FALSE(v.status()["ready"]);
  EXPECT_EQ(v.trades(5)["count"], 0);
  // A new database at the old path. The cash of 777 and the trade count of 0 show that nothing is
  // still read from the file set aside.
  StateFile fresh(state_path);
  Json s = snapshot();
  s["broker"]["cash"] = 777.0;
  fresh.put_snapshot(s);
  EXPECT_EQ(v.status()["cash"], 777.0);
  EXPECT_EQ(v.status()["trades"], 0);

  // New candles change the prices the bot is valued at only up to its last stepped candle.
  CandleStore(dir.path()).upsert("SOL/USD", 60, {testing::flat(3600, 12)});
  // The snapshot holds no last step for SOL/USD, yet the pair gains a price as soon as it has a
  // candle.
  EXPECT_EQ(v.status()["prices"]["SOL/USD"], 12.0);
}

TEST_F(ViewsTest, ManyReadersWhileTheBotSaves) {
  store_candles();
  StateFile f(state_path);
  f.put_snapshot(snapshot());
  // One view is shared by all four threads, so this also tests its own locking, not just reads
  // beside a writer.
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
  std::atomic<bool> done{false};
  // Readers count mismatches instead of asserting, and the main thread checks the total after the
  // join. Both counters are atomic because several threads add to them.
  std::atomic<int> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) {
        const double cash = v.status()["cash"].get<double>();
        // The saves write 1000 down to 901, so a value outside these bounds cannot come from a
        // whole snapshot.
        if (cash < 900 || cash > 1000) ++bad;
        if (v.positions()["positions"].size() != 3) ++bad;
        if (v.events(5)["events"].size() > 5) ++bad;
        ++reads;
      }
    });
  for (int i = 0; i < 100; ++i) {
    Json s = snapshot();
    s["broker"]["cash"] = 1000.0 - i;
    f.put_snapshot(s);
    f.add_events({"e"}, 1.0);
  }
  while (reads < 50) std::this_thread::yield();
  // Set once at least 50 rounds have finished, so a fast writer cannot end the test before the
  // readers have done real work.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  // The last save has i = 99, and 1000 - 99 = 901.
  EXPECT_EQ(v.status()["cash"], 901.0);
}

TEST_F(ViewsTest, ADamagedStateFileIsAFailureNotAnEmptyAnswer) {
  {
    std::ofstream out(state_path);
    // The inner block closes the stream, so the text is on disk before the view opens it.
    out << "this is not a database, just text long enough to be read as a header.....";
  }
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
  // Answering "not ready" here would pass damage off as a bot that has not run yet.
  EXPECT_THROW(v.status(), sqlite::Error);
}

TEST_F(ViewsTest, ReadsRecordsAsTheEngineDoesWithTheReadSidesOwnDefaults) {
  store_candles();
  // What an older file may lack reads as the read side's defaults.
  Json s = snapshot();
  // Two fields are missing but read differently: funding_paid becomes 0.0, while max_positions
  // becomes null because no number can be assumed.
  s["broker"].erase("funding_paid");
  s["cfg"].erase("max_positions");
  StateFile(state_path).put_snapshot(s);
  {
    ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
    const Json st = v.status();
    EXPECT_EQ(text::dump(st["funding_paid"]), "0.0");
    EXPECT_TRUE(st["max_positions"].is_null());
    EXPECT_EQ(st["equity"], 1185.0);
  }
  // A record the engine would refuse on resume is refused here too, not half read.
  struct Case {
    const char* name;
    // Receives the engine part of a snapshot and breaks one thing in it.
    std::function<void(Json&)> spoil;
  } cases[] = {
      {"position side", [](Json& e) { e["positions"][0]["side"] = "sideways"; }},
      {"position field", [](Json& e) { e["positions"][1]["leverage"] = 2; }},
      {"position without entry", [](Json& e) { e["positions"][2].erase("entry"); }},
      {"order purpose", [](Json& e) { e["pending"][0]["purpose"] = "hope"; }},
      {"order without placed_t", [](Json& e) { e["pending"][0].erase("placed_t"); }},
      {"grid field", [](Json& e) { e["grid_state"]["BTC/USD"] = Json{{"levels", Json::array()}}; }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh snapshot, so a refusal comes from its own fault and not from
    // an earlier one.
    Json bad = snapshot();
    c.spoil(bad["engine"]);
    StateFile(state_path).put_snapshot(bad);
    ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
    EXPECT_THROW(v.positions(), ValueError) << c.name;
  }
}

TEST_F(ViewsTest, ASavedTimeBeyondInt64IsRefusedNotWrapped) {
  store_candles();
  // This is 2^63, one more than int64 holds; converted without a check it would turn into the
  // lowest negative number.
  const Json too_big = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  // A pair still traded: its price would be looked up at a wrapped, negative time.
  Json s = snapshot();
  s["last_t"]["BTC/USD"] = too_big;
  CandleStore candles(dir.path());
  // Calls the price lookup directly, to show that it refuses the time by itself, before any view
  // is involved.
  EXPECT_THROW(last_step_prices(s, candles), ValueError);
  // A pair since removed from the settings: only the views read its time.
  s = snapshot();
  // OLD/USD is not among the traded pairs, so the price lookup has no reason to read its time; the
  // status view lists every saved time and must refuse it.
  s["last_t"]["OLD/USD"] = too_big;
  StateFile(state_path).put_snapshot(s);
  ReadViews v(Mode::paper, dir.path(), dir.path(), clock);
  EXPECT_THROW(v.status(), ValueError);
}

TEST(SavedLastT, TakesIntegersThatInt64Holds) {
  constexpr int64_t LARGEST = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(saved_last_t(Json(7200), "BTC/USD"), 7200);
  // A negative time is accepted: the check concerns type and range, not whether the date makes
  // sense.
  EXPECT_EQ(saved_last_t(Json(-3600), "BTC/USD"), -3600);
  EXPECT_EQ(saved_last_t(Json(static_cast<uint64_t>(LARGEST)), "BTC/USD"), LARGEST);
  // The smallest and largest unsigned values that do not fit, then the wrong types. 7200.0 is
  // refused although it is whole, because it is stored as a floating-point number.
  for (const Json& bad : {Json(static_cast<uint64_t>(LARGEST) + 1), Json(~uint64_t{0}), Json(7200.0),
                          Json("7200"), Json(nullptr)}) {
    try {
      saved_last_t(bad, "BTC/USD");
      // Reached when nothing was thrown; the dump names the value that got through.
      ADD_FAILURE() << bad.dump();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "saved state: last_t of BTC/USD is not a whole number");
    }
  }
}

TEST(EquityOf, LeverageAndMissingPrices) {
  Json s = snapshot_json("paper", engine_cfg({{"market_mode", "futures"}, {"leverage", 5}}),
                         Json::object(), 100.0,
                         Json::array({position(1, "BTC/USD", Side::kShort, 2, 50)}));
  PriceMap prices;
  // Without a price the position stands at its entry: 100 cash plus a margin of 2 * 50 / 5 = 20.
  EXPECT_DOUBLE_EQ(equity_of(s, prices), 120.0);  // margin 100 / 5, nothing unrealised
  prices.set("BTC/USD", 45);
  // The short gains when the price falls: (50 - 45) * 2 = 10 on top of the 120.
  EXPECT_DOUBLE_EQ(equity_of(s, prices), 130.0);
  // Cash has no default, unlike funding_paid: an equity worked out without it would look real and
  // be wrong.
  s["broker"].erase("cash");
  EXPECT_THROW(equity_of(s, prices), ValueError);
}

TEST(PositionView, RoundsAndGuardsAZeroBasis) {
  Json p = position(1, "BTC/USD", Side::kLong, 3, 0.1);
  Json v = position_view(p, 0.123456789);
  // The gain is 3 * 0.023456789 = 0.070370367, kept to four decimals. Divided by the cost of 0.3
  // it is 0.23456789, kept to six.
  EXPECT_EQ(text::dump(v["unrealized"]), "0.0704");
  EXPECT_EQ(text::dump(v["unrealized_pct"]), "0.234568");
  EXPECT_EQ(text::dump(v["value"]), "0.3704");
  // With no quantity the cost is 0, and the ratio must come out as 0.0 rather than as a division
  // by zero.
  p["qty"] = 0.0;
  EXPECT_EQ(text::dump(position_view(p, 2.0)["unrealized_pct"]), "0.0");
}

TEST(CandlesPayload, RefusalsLimitsAndTheDefaultTimeframe) {
  TempDir dir;
  // Three four-hour candles, 14400 seconds apart, priced 1, 2 and 3 so that each can be told from
  // the others.
  CandleStore(dir.path()).upsert("BTC/USD", 240, {testing::flat(0, 1), testing::flat(14400, 2),
                                                  testing::flat(28800, 3)});
  // Turns a refusal into one line of status and text. Other exception types pass through and fail
  // the test.
  auto refusal = [&](CandleQuery q) {
    try {
      candles_payload(dir.path(), q, "4h");
    } catch (const ApiError& e) {
      return std::to_string(e.status()) + " " + e.msg();
    }
    return std::string("no refusal");
  };
  EXPECT_EQ(refusal({}), "400 pair is required, e.g. /candles?pair=BTC/USD");
  EXPECT_EQ(refusal({"BTC/USD", "5m", {}}), "400 tf must be one of ['15m', '1h', '4h', '1d']");
  // A malformed limit is a ValueError, not an ApiError, so the refusal helper would not catch it.
  EXPECT_THROW(candles_payload(dir.path(), {"BTC/USD", {}, "abc"}, "4h"), ValueError);

  struct Case {
    std::optional<std::string> limit;
    size_t count;
  };
  // No limit means 500, more than the three stored. Zero and -4 lift the limit, and " +1 " shows
  // that blanks and a plus sign are accepted.
  for (const Case& c : std::vector<Case>{{{}, 3}, {"2", 2}, {"0", 3}, {"-4", 3}, {" +1 ", 1}}) {
    Json out = candles_payload(dir.path(), {"BTC/USD", {}, c.limit}, "4h");
    EXPECT_EQ(out["candles"].size(), c.count) << c.limit.value_or("none");
    EXPECT_EQ(out["timeframe"], "4h");
  }
  // The timeframe asked for wins over the default of 1h, and a limit of 1 keeps the newest candle.
  EXPECT_EQ(text::dump(candles_payload(dir.path(), {"BTC/USD", "4h", "1"}, "1h")),
            R"({"pair":"BTC/USD","timeframe":"4h","candles":[{"t":28800,"o":3.0,"h":3.0,"l":3.0,"c":3.0,"v":1.0}]})");
}

TEST(ReadLog, TailOfALongFileLineEndsAndBadBytes) {
  TempDir dir;
  EXPECT_EQ(text::dump(read_log(std::nullopt, 10)), R"({"path":null,"lines":[]})");
  const auto missing = dir.path() / "none.log";
  EXPECT_EQ(read_log(missing, 10)["lines"].size(), 0u);

  const auto path = dir.path() / "engine.log";
  {
    std::ofstream out(path, std::ios::binary);
    // 60,000 lines of 10 bytes: 600,000 bytes, of which the last 524,288 are read.
    for (int i = 0; i < 60'000; ++i) {
      // A line is 10 characters and a closing zero, so 16 bytes are enough.
      char line[16];
      std::snprintf(line, sizeof line, "L%08d\n", i);
      out << line;
    }
  }
  // The line limit is set above the line count, so the byte limit alone decides what is returned.
  Json all = read_log(path, 100'000);
  EXPECT_EQ(all["lines"].size(), 52'429u);  // 52,428 whole lines and one fragment
  EXPECT_EQ(all["lines"][0], "0007571");  // the cut falls two bytes into a line
  EXPECT_EQ(all["lines"].back(), "L00059999");
  EXPECT_EQ(all["lines"][1], "L00007572");
  EXPECT_EQ(text::dump(read_log(path, 2)["lines"]), R"(["L00059998","L00059999"])");

  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // All three line ends in one file. The byte ff can begin nothing, and e2 82 is a three-byte
    // character cut short by a space, so each gives a single replacement mark.
    out << "one\r\ntwo\rthree\n\xff bad \xe2\x82 end\n";
  }
  EXPECT_EQ(text::dump(read_log(path, 10)["lines"]),
            "[\"one\",\"two\",\"three\",\"\xEF\xBF\xBD bad \xEF\xBF\xBD end\"]");
}

TEST(QuickPayload, PreviewsASliderMoveAndRefusesUnknownInput) {
  const Json cfg = engine_cfg();
  const Json out = quick_payload({{"positions", {{"quick_size", 1}}}}, cfg);
  // Moving the slider to 1 raises the two sizing fields and also records the position and the
  // values it started from, so the move can be undone.
  EXPECT_EQ(text::dump(out["fields"]),
            R"({"risk_per_trade_pct":0.015,"max_exposure_pct":0.7,"quick_size":1,)"
            R"("quick_base":{"risk_per_trade_pct":0.01,"max_exposure_pct":0.6}})");
  EXPECT_EQ(text::dump(out["capped"]), "[]");
  EXPECT_TRUE(out["min_balance"].is_object());
  // base is the design with the sliders taken out, so it shows position 0 and the old risk of
  // 0.01.
  EXPECT_EQ(out["base"]["quick_size"], 0);
  EXPECT_EQ(out["base"]["risk_per_trade_pct"], 0.01);

  auto refusal = [&](const Json& body) {
    try {
      quick_payload(body, cfg);
    } catch (const ApiError& e) {
      return std::to_string(e.status()) + " " + e.msg();
    }
    return std::string("no refusal");
  };
  // Both unknown names are reported at once; ema_fast is a real setting and is not named.
  EXPECT_EQ(refusal({{"config", {{"nope", 1}, {"ema_fast", 5}, {"zz", 2}}}}),
            "400 unknown setting(s): nope, zz");
  // The range check throws a ValueError deeper down, and the payload passes it on as a 400.
  EXPECT_EQ(refusal({{"positions", {{"quick_size", 3}}}}),
            "400 quick_size must be a whole number from -2 to 2");
  // An unusable record on screen gives no balance estimate rather than a failure.
  EXPECT_TRUE(quick_payload({{"config", {{"risk_per_trade_pct", "x"}}}}, cfg)["min_balance"].is_null());
}

TEST(ConfigPayload, MembersInOrder) {
  const Json out = config_payload(engine_cfg());
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "config", "groups", "breakeven_move", "fee_tiers", "timeframes", "pairs",
                      "engines", "rule_indicators", "rule_ops", "rule_limits", "rule_scales",
                      "min_balance", "quick", "quick_base", "glossary"}));
  EXPECT_EQ(text::dump(out["timeframes"]), R"({"15m":15,"1h":60,"4h":240,"1d":1440})");
  // No slider has been moved in this record, so taking the sliders out gives back the same record.
  EXPECT_EQ(out["quick_base"], engine_cfg());
  EXPECT_EQ(out["pairs"].size(), 10u);
}

TEST(PresetsPayload, EveryPresetInFileOrderWithItsMoneyFigures) {
  const Json presets = settings::load_presets();
  const Json out = presets_payload();
  std::vector<std::string> keys;
  for (auto& [k, v] : presets.items()) keys.push_back(k);
  // The order array must follow the loaded presets, member by member.
  EXPECT_EQ(out["order"], Json(keys));
  for (const auto& k : keys) {
    const Json& p = out["presets"][k];
    EXPECT_EQ(p["fields"], presets[k]["fields"]);
    // Checks presence and not value, since a preset whose fields do not pass has null figures.
    EXPECT_TRUE(p.contains("breakeven_move") && p.contains("min_balance")) << k;
  }
}

}  // namespace
}  // namespace qm
