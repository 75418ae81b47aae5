// The live broker against the test exchange: rounding and minimums, sending (post-only and
// its refusal, retries, give-ups), polling in chunks and booking, protective stops, cancels
// of dropped orders, strays at start, and the two money guards: an order whose sending had
// no clear outcome is never placed twice, and a position never has two resting sells.
#include <algorithm>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"
#include "common/testing/temp_dir.h"
#include "common/text/number_text.h"
#include "engine/service/live/live_broker.h"
#include "engine/service/live/live_engine.h"
#include "engine/service/store/state_store.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"

namespace qm {
namespace {

using qm::testing::state_of;

using test_exchange::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string KEY = "QMBROKERKEY0123456789";
const std::string SECRET = "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";
const std::string BTC = "BTC/USD";

Fault fault(const std::string& path, int count = 1) {
  Fault f;
  f.path = path;
  f.count = count;
  return f;
}

// A fake clock that runs a hook after each wait, where a test may ask for a shutdown.
struct HookClock : FakeClock {
  using FakeClock::FakeClock;
  void sleep(double seconds) override {
    FakeClock::sleep(seconds);
    if (on_sleep) on_sleep(seconds);
  }
  std::function<void(double)> on_sleep;
};

struct LiveBrokerTest : ::testing::Test {
  HookClock clock{1'700'000'000.0};
  StopSignal stop;  // the engine's shutdown, as its client sees it
  test_exchange::TestExchange exchange{&clock};
  test_exchange::TestExchangeServer server{exchange};
  std::unique_ptr<KrakenSpot> client;
  Json cfg = qm::testing::engine_cfg({{"pairs", {BTC}}});
  CandleMap candles;
  std::unique_ptr<KrakenSpotBroker> broker;
  std::unique_ptr<LiveEngine> eng;

  void SetUp() override {
    exchange.add_key({KEY, SECRET});
    exchange.set_balance("main", "ZUSD", 100000);
    exchange.set_balance("main", "XXBT", 10);
    exchange.set_price(BTC, 60000, 59999.9, 60000.1);
    KrakenOptions o;
    o.key = KEY;
    o.secret = SECRET;
    o.base_url = server.url();
    o.clock = &clock;
    o.stop = &stop;
    client = std::make_unique<KrakenSpot>(o);
    candles[BTC] = {qm::testing::flat(1'699'990'000, 60000)};
    broker = std::make_unique<KrakenSpotBroker>(cfg, 1000.0, *client, false, std::nullopt, &clock);
    eng = std::make_unique<LiveEngine>(cfg, *broker, candles, qm::testing::scripted_factory(), &clock);
  }

  // Private calls that reached the exchange, as "<Name> <body without nonce>".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path.rfind("/0/private/", 0) != 0) continue;
      std::string body = r.body;
      if (auto n = body.find("&nonce="); n != std::string::npos) body.erase(n);
      if (body.rfind("nonce=", 0) == 0) body.clear();
      out.push_back(r.path.substr(11) + (body.empty() ? "" : " " + body));
    }
    server.clear_requests();
    return out;
  }
  // The next AddOrder reaches the exchange, which places the order, but its answer is lost.
  void lose_next_add_order_answer() {
    Fault lost = fault("/0/private/AddOrder");
    lost.drop = Fault::Drop::after;
    server.add_fault(lost);
  }

  // Event messages (without their time) since the last look.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : state_of(*eng).events) out.push_back(e.substr(17));
    state_of(*eng).events.clear();
    return out;
  }
  PendingOrder order(Purpose p, OrderSide side, double qty, std::optional<double> price, Json meta = Json::object()) {
    return PendingOrder{BTC, side, qty, price, p, 0, order_meta_from_json(meta)};
  }
  PendingOrder entry(double qty, std::optional<double> price) {
    return order(Purpose::kEntry, OrderSide::kBuy, qty, price, {{"side", "long"}, {"engine", "trend"}});
  }
  Position& hold(double qty, double entry_px, std::optional<double> stop) {
    Position p;
    p.id = state_of(*eng).next_id++;
    p.pair = BTC;
    p.qty = qty;
    p.entry = entry_px;
    p.stop = stop;
    p.high_water = entry_px;
    state_of(*eng).positions.push_back(p);
    return state_of(*eng).positions.back();
  }
  std::string sent_id(size_t k = 0) { return state_of(*eng).pending.at(k).meta.txid; }
};

TEST_F(LiveBrokerTest, RoundsQuantitiesDownToLotsAndPricesToTheNearestTick) {
  EXPECT_EQ(broker->round_qty(BTC, 0.123456789), 0.12345678);
  exchange.set_pair_rules("ETH/USD", {{"lot_decimals", 1}, {"pair_decimals", 2}});
  EXPECT_EQ(broker->round_qty("ETH/USD", 0.29999999999), 0.3);
  EXPECT_EQ(broker->round_px("ETH/USD", 2.675), 2.67);  // 2.67499999... in binary
  EXPECT_EQ(broker->round_px(BTC, 60000.25), 60000.2);  // an exact tie goes to the even digit
  EXPECT_EQ(broker->round_px("ETH/USD", 0.125), 0.12);
  EXPECT_EQ(broker->round_px("ETH/USD", 0.375), 0.38);
  // Rules are fetched once per pair.
  calls();
  server.clear_requests();
  broker->info(BTC);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(broker->is_dust(BTC, 0.00009));
  EXPECT_FALSE(broker->is_dust(BTC, 0.0001));
  exchange.set_pair_rules("LTC/USD", {{"ordermin", "bad"}});
  EXPECT_TRUE(broker->is_dust("LTC/USD", 1e-9));
  EXPECT_FALSE(broker->is_dust("LTC/USD", 0.5));  // rules unreadable: only a speck is dust
}

TEST_F(LiveBrokerTest, SendsPostOnlyLimitsMarketsAndStopsWithTheirTexts) {
  state_of(*eng).pending.push_back(entry(0.123456789, 59000.04));
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"reason", "signal"}}));
  state_of(*eng).pending.push_back(order(Purpose::kProtect, OrderSide::kSell, 0.01, 55000.0, {{"pos_id", 1}}));
  for (size_t k = 0; k < 3; ++k) EXPECT_TRUE(broker->send(*eng, k));
  EXPECT_THAT(calls(), ElementsAre(
      "AddOrder pair=XBTUSD&type=buy&ordertype=limit&volume=0.12345678&price=59000&oflags=post%2Cfciq&userref=4851001",
      "AddOrder pair=XBTUSD&type=sell&ordertype=market&volume=0.01&oflags=fciq&userref=4851001",
      "AddOrder pair=XBTUSD&type=sell&ordertype=stop-loss&volume=0.01&price=55000&oflags=fciq&userref=4851001"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], "SENT limit post buy 0.12345678 BTC/USD @ 59000.0 [entry] " + sent_id(0));
  EXPECT_EQ(ev[1], "SENT market sell 0.01 BTC/USD [exit] " + sent_id(1));
  EXPECT_EQ(ev[2], "SENT stop-loss sell 0.01 BTC/USD @ 55000.0 [protect] " + sent_id(2));
  EXPECT_EQ(state_of(*eng).pending[0].qty, 0.12345678);
  EXPECT_EQ(state_of(*eng).pending[0].meta.kind, "limit");
  EXPECT_EQ(broker->tracked.size(), 3u);
}

TEST_F(LiveBrokerTest, OrdersUnderTheMinimumAreNeverSent) {
  state_of(*eng).pending.push_back(entry(0.00001, 60000.0));  // $0.6 but under ordermin 0.0001
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.00005, std::nullopt));
  exchange.set_pair_rules("ETH/USD", {{"costmin", "5"}});
  state_of(*eng).pending.push_back(PendingOrder{"ETH/USD", OrderSide::kBuy, 0.003, 1000.0, Purpose::kEntry, 0,
                                     {.side = Side::kLong, .engine = EntryEngine::kTrend}});
  broker->sync(*eng);
  broker->sync(*eng);
  EXPECT_THAT(events(), ElementsAre("entry buy 1e-05 BTC/USD is under Kraken's minimum (0.0001 / $0.5) — not sent",
                                    "exit sell 5e-05 BTC/USD is under Kraken's minimum (0.0001 / $0.5) — not sent",
                                    "entry buy 0.003 ETH/USD is under Kraken's minimum (0.002 / $5.0) — not sent"));
  ASSERT_EQ(state_of(*eng).pending.size(), 1u);  // the exit stays, dead, never sent
  EXPECT_EQ(state_of(*eng).pending[0].meta.dead, true);
  for (const auto& c : calls()) EXPECT_EQ(c.find("AddOrder"), std::string::npos) << c;
}

TEST_F(LiveBrokerTest, FailedSendsDropAnEntryAtOnceAndOtherOrdersAtTheFifth) {
  Fault refuse = fault("/0/private/AddOrder", 6);
  refuse.errors = {"EOrder:Insufficient funds"};
  server.add_fault(refuse);
  hold(0.01, 60000, std::nullopt);
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"pos_id", 1}}));
  broker->sync(*eng);
  EXPECT_THAT(events(), ElementsAre("entry buy 0.01 BTC/USD rejected: EOrder:Insufficient funds — dropped",
                                    "exit sell 0.01 BTC/USD rejected: EOrder:Insufficient funds — retry 1/5"));
  for (int n = 2; n <= 4; ++n) {
    broker->sync(*eng);
    EXPECT_THAT(events(), ElementsAre("exit sell 0.01 BTC/USD rejected: EOrder:Insufficient funds — retry " +
                                      std::to_string(n) + "/5"));
  }
  broker->sync(*eng);
  EXPECT_THAT(events(), ElementsAre("exit sell 0.01 BTC/USD rejected: EOrder:Insufficient funds — dropped NEEDS ATTENTION"));
  EXPECT_TRUE(state_of(*eng).pending.empty());
}

// A send cut short by a shutdown, before the call or in its retry's back-off, is no failed
// try: nothing is dropped, counted or reported, and the orders wait unsent for the next start.
TEST_F(LiveBrokerTest, ASendCutShortByAShutdownUsesUpNoTry) {
  hold(0.01, 60000, std::nullopt);
  broker->info(BTC);
  calls();
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"pos_id", 1}}));
  state_of(*eng).pending[1].meta.retries = 4;  // one more failure would give it up
  struct Case {
    const char* name;
    bool in_back_off;  // the exchange refuses the first send as rate-limited; the stop comes during the wait
  };
  // The first case leaves the stop set for the second: a stop is never taken back.
  for (const Case& k : {Case{"during a retry's back-off", true}, Case{"before the call", false}}) {
    SCOPED_TRACE(k.name);
    if (k.in_back_off) {
      Fault limited = fault("/0/private/AddOrder");
      limited.status = 429;
      server.add_fault(limited);
      clock.on_sleep = [&](double s) {
        if (s >= 2) stop.request();
      };
    } else {
      ASSERT_TRUE(stop.requested());
    }
    broker->sync(*eng);
    EXPECT_EQ(calls().size(), k.in_back_off ? 1u : 0u);
    EXPECT_THAT(events(), ElementsAre());
    ASSERT_EQ(state_of(*eng).pending.size(), 2u);
    EXPECT_FALSE(KrakenSpotBroker::txid(state_of(*eng).pending[0]));
    EXPECT_FALSE(state_of(*eng).pending[0].meta.retries);
    EXPECT_EQ(state_of(*eng).pending[1].meta.retries, 4);
    EXPECT_TRUE(broker->tracked.empty());
  }
}

TEST_F(LiveBrokerTest, PollQueriesInChunksOfTwentyAndStopsAtAFailedQuery) {
  for (int n = 0; n < 45; ++n) {
    Json r = client->add_order({.pair = BTC, .side = "buy", .volume = 0.001, .price = 50000.0 + n, .userref = 4851001});
    PendingOrder o = entry(0.001, 50000.0 + n);
    o.meta.txid = r["txid"][0].get<std::string>();
    state_of(*eng).pending.push_back(o);
  }
  calls();
  broker->poll(*eng);
  auto sizes = [&] {
    std::vector<size_t> out;
    for (const auto& c : calls()) {
      size_t n = 1;
      for (size_t at = c.find("%2C"); at != std::string::npos; at = c.find("%2C", at + 1)) ++n;
      out.push_back(n);
    }
    return out;
  };
  EXPECT_THAT(sizes(), ElementsAre(20, 20, 5));
  // The second query fails: the last five wait for the next pass.
  Fault pass = fault("/0/private/QueryOrders");
  pass.delay_s = 0.001;
  Fault f = fault("/0/private/QueryOrders");
  f.errors = {"EGeneral:Invalid arguments"};
  server.add_fault(pass);
  server.add_fault(f);
  broker->poll(*eng);
  EXPECT_THAT(sizes(), ElementsAre(20, 20));
  EXPECT_THAT(events(), ElementsAre("order poll failed: EGeneral:Invalid arguments"));
}

TEST_F(LiveBrokerTest, APostOnlyRefusalIsResentAsAPlainLimitInTheSamePass) {
  state_of(*eng).pending.push_back(entry(0.01, 61000.0));  // crosses the ask: refused as post-only
  broker->sync(*eng);
  std::string first = sent_id();
  events();
  calls();
  broker->poll(*eng);
  EXPECT_THAT(events(), ElementsAre("post-only entry BTC/USD @ 61000.0 rejected — resending as plain limit"));
  broker->sync(*eng);
  EXPECT_THAT(calls(), ElementsAre(
      "QueryOrders txid=" + first + "&trades=true",
      "AddOrder pair=XBTUSD&type=buy&ordertype=limit&volume=0.01&price=61000&oflags=fciq&userref=4851001"));
  EXPECT_EQ(state_of(*eng).pending[0].meta.post, false);
  EXPECT_NE(sent_id(), first);
  // It took liquidity: booked at the exchange's price and fee on the next poll.
  broker->poll(*eng);
  ASSERT_EQ(state_of(*eng).positions.size(), 1u);
  EXPECT_DOUBLE_EQ(state_of(*eng).positions[0].entry, 60000.1);
  EXPECT_DOUBLE_EQ(broker->cash, 1000.0 - 600.001 - 600.001 * 0.004);
  EXPECT_DOUBLE_EQ(broker->fees_paid, 600.001 * 0.004);
}

TEST_F(LiveBrokerTest, AnEntryCancelledAfterAPartialFillOpensWhatFilled) {
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  broker->sync(*eng);
  std::string id = sent_id();
  exchange.fill(id, 0.004, 59000.0);
  broker->poll(*eng);
  EXPECT_TRUE(state_of(*eng).positions.empty());  // still working: nothing booked yet
  exchange.cancel(id);
  broker->poll(*eng);
  ASSERT_EQ(state_of(*eng).positions.size(), 1u);
  EXPECT_DOUBLE_EQ(state_of(*eng).positions[0].qty, 0.004);
  EXPECT_DOUBLE_EQ(state_of(*eng).positions[0].entry, 59000.0);
  EXPECT_TRUE(broker->tracked.empty());
  EXPECT_TRUE(state_of(*eng).pending.empty());
}

TEST_F(LiveBrokerTest, AProtectiveStopIsReplacedOnlyWhenItMovesMoreThanATenthOfAPercent) {
  Position& pos = hold(0.01, 110.0, 100.0);
  (void)pos;
  broker->sync(*eng);
  std::string first = sent_id();
  events();
  state_of(*eng).positions[0].stop = 100.05;
  broker->sync(*eng);
  EXPECT_EQ(sent_id(), first);
  EXPECT_TRUE(events().empty());
  state_of(*eng).positions[0].stop = 100.2;
  calls();
  broker->sync(*eng);
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], "CancelOrder txid=" + first);
  EXPECT_EQ(c[1], "QueryOrders txid=" + first + "&trades=true");
  EXPECT_EQ(c[2], "AddOrder pair=XBTUSD&type=sell&ordertype=stop-loss&volume=0.01&price=100.2&oflags=fciq&userref=4851001");
  EXPECT_EQ(broker->tracked.size(), 1u);
  EXPECT_EQ(exchange.order(first)["status"], "canceled");
}

TEST_F(LiveBrokerTest, AnExitDropsTheStopCancelsItThenSendsTheMarketSell) {
  hold(0.01, 60000.0, 55000.0);
  broker->sync(*eng);
  std::string stop = sent_id();
  calls();
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"pos_id", 1}, {"reason", "signal"}}));
  broker->sync(*eng);
  EXPECT_THAT(calls(), ElementsAre("CancelOrder txid=" + stop, "QueryOrders txid=" + stop + "&trades=true",
                                   "AddOrder pair=XBTUSD&type=sell&ordertype=market&volume=0.01&oflags=fciq&userref=4851001"));
  broker->poll(*eng);
  EXPECT_TRUE(state_of(*eng).positions.empty());
  ASSERT_EQ(state_of(*eng).trades.size(), 1u);
  EXPECT_EQ(state_of(*eng).trades[0].reason, "signal");
  EXPECT_DOUBLE_EQ(state_of(*eng).trades[0].exit, 59999.9);
}

TEST_F(LiveBrokerTest, ANewSellWaitsUntilTheOldSellsCancelIsConfirmed) {
  hold(0.01, 60000.0, 55000.0);
  broker->sync(*eng);
  std::string stop = sent_id();
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"pos_id", 1}}));
  Fault down = fault("/0/private/CancelOrder");
  down.errors = {"EService:Unavailable"};
  server.add_fault(down);
  events();
  calls();
  broker->sync(*eng);
  // The stop still rests on the exchange: no market sell beside it.
  EXPECT_THAT(calls(), ElementsAre("CancelOrder txid=" + stop));
  EXPECT_THAT(events(), ElementsAre("cancel " + stop + " failed: EService:Unavailable — will retry"));
  EXPECT_EQ(exchange.order(stop)["status"], "open");
  EXPECT_EQ(exchange.order_ids().size(), 1u);
  broker->sync(*eng);
  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[2].rfind("AddOrder pair=XBTUSD&type=sell&ordertype=market", 0), 0u);
}

TEST_F(LiveBrokerTest, ACancelAnsweredUnknownOrderBooksWhatTheOrderFilled) {
  hold(0.01, 60000.0, 55000.0);
  broker->sync(*eng);
  std::string stop = sent_id();
  exchange.set_price(BTC, 54000, 53999.9, 54000.1);  // the stop triggers and fills
  state_of(*eng).positions[0].stop = 56000.0;                 // while the engine moves it
  events();
  calls();
  broker->sync(*eng);
  auto c = calls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], "CancelOrder txid=" + stop);
  EXPECT_EQ(c[1], "QueryOrders txid=" + stop + "&trades=true");
  EXPECT_TRUE(state_of(*eng).positions.empty());
  ASSERT_EQ(state_of(*eng).trades.size(), 1u);
  EXPECT_EQ(state_of(*eng).trades[0].reason, "stop");
  EXPECT_DOUBLE_EQ(state_of(*eng).trades[0].exit, 53999.9);
  EXPECT_TRUE(broker->tracked.empty());
}

TEST_F(LiveBrokerTest, StraysWithTheBotsTagAreCancelledAtStartOthersLeftAlone) {
  Json mine = client->add_order({.pair = BTC, .side = "buy", .volume = 0.001, .price = 50000.0, .userref = 4851001});
  Json other = client->add_order({.pair = BTC, .side = "buy", .volume = 0.001, .price = 50000.0, .userref = 7});
  Json kept = client->add_order({.pair = BTC, .side = "buy", .volume = 0.002, .price = 50000.0, .userref = 4851001});
  broker->tracked[kept["txid"][0].get<std::string>()] = entry(0.002, 50000.0);
  broker->cancel_strays(*eng);
  std::string id = mine["txid"][0];
  // Not among the bot's own records: placed by someone else with the same tag.
  EXPECT_THAT(events(), ElementsAre("cancelled untracked Quillmoor order " + id + " (buy 0.00100000 XBTUSD @ limit 50000.0)",
                                    "NEEDS ATTENTION: another bot may be trading this Kraken key — run only one live "
                                    "bot per key"));
  EXPECT_EQ(exchange.order(id)["status"], "canceled");
  EXPECT_EQ(exchange.order(other["txid"][0])["status"], "open");
  EXPECT_EQ(exchange.order(kept["txid"][0])["status"], "open");

  exchange.add_key({"NOORDERS", SECRET, {"funds", "trade"}});
  KrakenOptions o;
  o.key = "NOORDERS";
  o.secret = SECRET;
  o.base_url = server.url();
  o.clock = &clock;
  KrakenSpot weak(o);
  KrakenSpotBroker b(cfg, 100, weak, false, std::nullopt, &clock);
  try {
    b.cancel_strays(*eng);
    FAIL() << "started";
  } catch (const StartRefusal& e) {
    EXPECT_EQ(std::string(e.what()),
              "kraken key missing permissions: it can't read its own orders — turn on Query (under Funds "
              "permissions), Query open orders & trades, Query closed orders & trades, Create & modify orders, "
              "Cancel & close orders for this key on Kraken");
  }
}

TEST_F(LiveBrokerTest, TheExchangesFeeIsUsedOnce) {
  broker->next_fee = 1.25;
  EXPECT_EQ(broker->fee(1000, false), 1.25);
  EXPECT_DOUBLE_EQ(broker->fee(1000, false), 1000 * cfg["taker_fee_pct"].get<double>());
  EXPECT_DOUBLE_EQ(broker->fees_paid, 1.25 + 1000 * cfg["taker_fee_pct"].get<double>());
}

// ---- orders whose sending had no clear outcome ----

struct UnknownOutcomeCase {
  std::string name;
  Purpose purpose;
  bool fills_at_once;
};

TEST_F(LiveBrokerTest, AnOrderPlacedWhoseAnswerWasLostIsAdoptedNeverSentTwice) {
  const UnknownOutcomeCase cases[] = {
      {"entry", Purpose::kEntry, false},
      {"market exit that fills at once", Purpose::kExit, true},
      {"stop", Purpose::kProtect, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUp();
    if (k.purpose == Purpose::kEntry) {
      state_of(*eng).pending.push_back(entry(0.01, 59000.0));
    } else {
      hold(0.01, 60000.0, 55000.0);
      if (k.purpose == Purpose::kExit)
        state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"pos_id", 1}, {"reason", "signal"}}));
    }
    const size_t before = exchange.order_ids().size();
    lose_next_add_order_answer();
    broker->sync(*eng);
    ASSERT_EQ(exchange.order_ids().size(), before + 1);
    std::string placed = exchange.order_ids().back();
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_THAT(ev[0], HasSubstr(": no answer from Kraken (network error on /0/private/AddOrder: "));
    EXPECT_THAT(ev[0], HasSubstr(" — checking whether it was placed before sending it again"));

    // Later syncs never send it again while its outcome is unknown.
    broker->sync(*eng);
    EXPECT_EQ(exchange.order_ids().size(), before + 1);
    clock.advance(30);
    calls();
    broker->poll(*eng);
    auto c = calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], "OpenOrders userref=4851001");
    EXPECT_THAT(c[1], HasSubstr("ClosedOrders userref=4851001&start="));
    ev = events();
    ASSERT_GE(ev.size(), 1u);
    EXPECT_THAT(ev[0], HasSubstr(" was placed on Kraken after all — tracking " + placed));
    broker->sync(*eng);
    EXPECT_EQ(exchange.order_ids().size(), before + 1);
    if (k.fills_at_once) {
      EXPECT_TRUE(state_of(*eng).positions.empty());
      ASSERT_EQ(state_of(*eng).trades.size(), 1u);
      EXPECT_DOUBLE_EQ(state_of(*eng).trades[0].exit, 59999.9);
    } else {
      EXPECT_EQ(broker->tracked.count(placed), 1u);
      EXPECT_EQ(sent_id(), placed);
    }
  }
}

TEST_F(LiveBrokerTest, AnOrderTheExchangeNeverTookCountsAsAFailedSendAfterTheLookUp) {
  hold(0.01, 60000, std::nullopt);
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"pos_id", 1}}));
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  Fault lost = fault("/0/private/AddOrder", 2);
  lost.drop = Fault::Drop::before;
  server.add_fault(lost);
  broker->sync(*eng);
  EXPECT_TRUE(exchange.order_ids().empty());
  ASSERT_EQ(state_of(*eng).pending.size(), 2u);  // neither failed nor dropped while unknown
  events();
  broker->poll(*eng);
  const std::string lost_text =
      "network error on /0/private/AddOrder: connection closed or timed out while reading the answer";
  EXPECT_THAT(events(), ElementsAre("exit sell 0.01 BTC/USD was not placed on Kraken",
                                    "exit sell 0.01 BTC/USD rejected: " + lost_text + " — retry 1/5",
                                    "entry buy 0.01 BTC/USD was not placed on Kraken",
                                    "entry buy 0.01 BTC/USD rejected: " + lost_text + " — dropped"));
  ASSERT_EQ(state_of(*eng).pending.size(), 1u);
  broker->sync(*eng);
  EXPECT_EQ(exchange.order_ids().size(), 1u);
  broker->poll(*eng);
  EXPECT_TRUE(state_of(*eng).positions.empty());  // the market exit filled at once
  EXPECT_EQ(state_of(*eng).trades.size(), 1u);
}

// Every kind of order against every answer that leaves its fate open, and a refusal: the
// exchange ends up with one order per order the engine wanted, each fill is booked once,
// and a position never has two sells resting.
TEST_F(LiveBrokerTest, EveryOrderMeetsEveryUnclearAnswerWithoutADuplicateOrAnUnbookedFill) {
  struct Answer {
    std::string name;
    Fault fault;
    bool placed;
    bool refusal;  // a definite refusal, counted as a failed send at once
  };
  auto answer = [](std::string name, bool placed, Fault::Drop drop, int status, std::vector<std::string> errors) {
    Fault f = fault("/0/private/AddOrder");
    f.processed = placed && drop == Fault::Drop::none;
    f.drop = drop;
    f.status = status;
    f.errors = std::move(errors);
    return Answer{std::move(name), f, placed, false};
  };
  std::vector<Answer> answers = {
      answer("placed, then the connection lost", true, Fault::Drop::after, 0, {}),
      answer("placed, then HTTP 502", true, Fault::Drop::none, 502, {}),
      answer("placed, then an internal error", true, Fault::Drop::none, 0, {"EGeneral:Internal error"}),
      answer("placed, then unavailable", true, Fault::Drop::none, 0, {"EService:Unavailable"}),
      answer("not placed, the connection lost", false, Fault::Drop::before, 0, {}),
      answer("not placed, HTTP 502", false, Fault::Drop::none, 502, {}),
      answer("not placed, an internal error", false, Fault::Drop::none, 0, {"EGeneral:Internal error"}),
      answer("not placed, unavailable", false, Fault::Drop::none, 0, {"EService:Unavailable"}),
      answer("refused", false, Fault::Drop::none, 0, {"EOrder:Insufficient funds"}),
  };
  answers.back().refusal = true;
  struct Order {
    std::string name;
    Purpose purpose;
    size_t positions;  // after every order is filled and polled
    double held;       // their quantity
    size_t trades;
  };
  const Order orders[] = {
      {"entry", Purpose::kEntry, 1, 0.01, 0},       {"protect", Purpose::kProtect, 0, 0, 1},
      {"exit", Purpose::kExit, 0, 0, 1},            {"grid buy", Purpose::kGridBuy, 1, 0.01, 0},
      {"grid sell", Purpose::kGridSell, 0, 0, 1},   {"DCA follow-up", Purpose::kDcaSafety, 1, 0.02, 0},
  };
  for (const Order& o : orders) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(o.name + " / " + a.name);
      SetUp();
      const double cash0 = broker->cash;
      // The exchange lives on from case to case: only its new orders count.
      const size_t before = exchange.order_ids().size();
      auto placed = [&] {
        std::vector<std::string> ids = exchange.order_ids();
        return std::vector<std::string>(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
      };
      switch (o.purpose) {
        case Purpose::kEntry: state_of(*eng).pending.push_back(entry(0.01, 59000.0)); break;
        case Purpose::kProtect: hold(0.01, 60000, 55000.0); break;
        case Purpose::kExit:
          hold(0.01, 60000, std::nullopt);
          state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt, {{"pos_id", 1}}));
          break;
        case Purpose::kGridBuy:
          state_of(*eng).pending.push_back(order(Purpose::kGridBuy, OrderSide::kBuy, 0.01, 59000.0, {{"level", 0}}));
          break;
        case Purpose::kGridSell:
          hold(0.01, 60000, std::nullopt).engine = EntryEngine::kGrid;
          state_of(*eng).pending.push_back(order(Purpose::kGridSell, OrderSide::kSell, 0.01, 61000.0, {{"level", 1}, {"pos_id", 1}}));
          break;
        case Purpose::kDcaSafety:
          hold(0.01, 60000, std::nullopt).engine = EntryEngine::kDca;
          state_of(*eng).pending.push_back(order(Purpose::kDcaSafety, OrderSide::kBuy, 0.01, 58000.0, {{"pos_id", 1}}));
          break;
        default: FAIL();
      }
      server.add_fault(a.fault);
      // No position ever has two sells resting, and the exchange never holds a second order.
      auto check = [&] {
        int sells = 0;
        for (const auto& id : placed()) {
          Json x = exchange.order(id);
          if (x["status"] == "open" && x["descr"]["type"] == "sell") ++sells;
        }
        EXPECT_LE(sells, 1);
        EXPECT_LE(placed().size(), 1u);
      };
      broker->sync(*eng);
      EXPECT_EQ(placed().size(), a.placed ? 1u : 0u);
      check();
      for (int pass = 0; pass < 3; ++pass) {
        clock.advance(30);
        broker->poll(*eng);
        check();
        broker->sync(*eng);
        check();
      }
      const bool dropped = o.purpose == Purpose::kEntry && !a.placed;
      ASSERT_EQ(placed().size(), dropped ? 0u : 1u);
      if (dropped) {
        EXPECT_TRUE(state_of(*eng).pending.empty());
        continue;
      }
      const std::string id = placed()[0];
      EXPECT_TRUE(broker->tracked.count(id) || exchange.order(id)["status"] == "closed");
      if (exchange.order(id)["status"] == "open") exchange.fill(id);
      for (int pass = 0; pass < 2; ++pass) broker->poll(*eng);
      EXPECT_TRUE(broker->tracked.empty());
      EXPECT_EQ(state_of(*eng).positions.size(), o.positions);
      double held = 0;
      for (const auto& p : state_of(*eng).positions) held += p.qty;
      EXPECT_NEAR(held, o.held, 1e-12);
      EXPECT_EQ(state_of(*eng).trades.size(), o.trades);
      // The ledger moved by exactly the one fill, at the exchange's price and fee.
      Json x = exchange.order(id);
      double cost = text::parse_double(x["cost"].get<std::string>()).value();
      double fee = text::parse_double(x["fee"].get<std::string>()).value();
      double want = x["descr"]["type"] == "buy" ? cash0 - cost - fee : cash0 + cost - fee;
      EXPECT_NEAR(broker->cash, want, 1e-6);
    }
  }
}

TEST_F(LiveBrokerTest, AnUnknownOrderTheEngineDroppedIsFoundAndCancelled) {
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  lose_next_add_order_answer();
  broker->sync(*eng);
  std::string placed = exchange.order_ids().at(0);
  state_of(*eng).pending.clear();  // the entry timed out
  broker->sync(*eng);
  EXPECT_EQ(exchange.order(placed)["status"], "canceled");
  EXPECT_TRUE(broker->tracked.empty());
}

TEST_F(LiveBrokerTest, AnUnsettledOrderIsNotTakenForAStrayAtStart) {
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  lose_next_add_order_answer();
  broker->sync(*eng);
  std::string placed = exchange.order_ids().at(0);
  broker->cancel_strays(*eng);
  EXPECT_EQ(exchange.order(placed)["status"], "open");
  EXPECT_EQ(sent_id(), placed);
}

// ---- orders a crash hid: intents recorded before sending, looked up at the next start ----

struct CrashRecoveryTest : LiveBrokerTest {
  qm::testing::TempDir dir;
  std::unique_ptr<StateStore> store;
  // What the last save held.
  struct Saved {
    std::vector<PendingOrder> pending;
    std::vector<Position> positions;
    int64_t next_id = 1;
    Json tracked, entry_ids;
    double cash = 0;
  } saved;

  void SetUp() override {
    LiveBrokerTest::SetUp();
    store = std::make_unique<StateStore>(dir.path() / "state_live.db", &clock);
    broker->intents = store.get();
  }
  void save() {
    saved = {state_of(*eng).pending, state_of(*eng).positions, state_of(*eng).next_id, tracked_to_json(broker->tracked),
             entry_ids_to_json(broker->entry_ids), broker->cash};
    store->save(Json::object(), {}, {}, {}, broker->settled_intents);
    broker->settled_intents.clear();
  }
  // The engine dies; a new one is built from the last save, and the build cancels strays.
  void restart() {
    eng.reset();
    broker = std::make_unique<KrakenSpotBroker>(cfg, saved.cash, *client, false, std::nullopt, &clock);
    broker->intents = store.get();
    broker->tracked = tracked_from_json(saved.tracked);
    broker->entry_ids = entry_ids_from_json(saved.entry_ids);
    eng = std::make_unique<LiveEngine>(cfg, *broker, candles, qm::testing::scripted_factory(), &clock);
    state_of(*eng).pending = saved.pending;
    state_of(*eng).positions = saved.positions;
    state_of(*eng).next_id = saved.next_id;
    broker->cancel_strays(*eng);
  }
  int open_sells() {
    int n = 0;
    for (const auto& id : exchange.order_ids()) {
      Json x = exchange.order(id);
      n += x["status"] == "open" && x["descr"]["type"] == "sell";
    }
    return n;
  }
  bool needs_attention() {
    for (const auto& e : state_of(*eng).events)
      if (e.find("NEEDS ATTENTION") != std::string::npos) return true;
    return false;
  }
};

TEST_F(CrashRecoveryTest, AStopSentThenFilledWhileTheEngineWasDownIsBookedAfterItsEntry) {
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  broker->sync(*eng);
  const std::string entry_id = sent_id();
  save();
  exchange.fill(entry_id);
  // The pass that dies: it books the entry, sends the stop, and never saves.
  broker->poll(*eng);
  ASSERT_EQ(state_of(*eng).positions.size(), 1u);
  state_of(*eng).positions[0].stop = 57000.0;
  broker->sync(*eng);
  const std::string stop_id = exchange.order_ids().back();
  ASSERT_NE(stop_id, entry_id);
  EXPECT_EQ(store->open_intent_count(), 1);
  // Down: the stop triggers and fills.
  exchange.fill(stop_id);
  restart();
  EXPECT_THAT(events(), ::testing::Contains("protect sell 0.01 BTC/USD sent before the restart was placed on Kraken "
                                            "— tracking " + stop_id));
  broker->poll(*eng);
  broker->sync(*eng);
  // The entry was booked first, then its stop closed it; nothing else was sent.
  EXPECT_TRUE(state_of(*eng).positions.empty());
  ASSERT_EQ(state_of(*eng).trades.size(), 1u);
  EXPECT_EQ(state_of(*eng).trades[0].reason, "stop");
  EXPECT_EQ(exchange.order_ids().size(), 2u);
  EXPECT_TRUE(broker->tracked.empty());
  EXPECT_FALSE(needs_attention());
  save();
  EXPECT_EQ(store->open_intent_count(), 0);
}

TEST_F(CrashRecoveryTest, AnOrderSentBeforeTheCrashIsNotSentAgainAndOneTheExchangeNeverTookIsForgotten) {
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  save();  // the entry queued, unsent
  broker->sync(*eng);
  const std::string placed = sent_id();
  restart();
  // Taken back in place of the same order queued in the saved state.
  ASSERT_EQ(state_of(*eng).pending.size(), 1u);
  EXPECT_EQ(sent_id(), placed);
  broker->sync(*eng);
  EXPECT_EQ(exchange.order_ids().size(), 1u);
  save();
  EXPECT_EQ(store->open_intent_count(), 0);

  // An intent whose order never reached the exchange: proven absent, forgotten.
  state_of(*eng).pending.clear();
  broker->sync(*eng);  // cancels the entry
  state_of(*eng).pending.push_back(entry(0.02, 58000.0));
  save();
  Fault down = fault("/0/private/AddOrder");
  down.drop = Fault::Drop::before;
  server.add_fault(down);
  broker->sync(*eng);
  restart();
  EXPECT_THAT(events(), ::testing::Contains("entry buy 0.02 BTC/USD sent before the restart was not placed on Kraken"));
  EXPECT_EQ(exchange.order_ids().size(), 1u);
  ASSERT_EQ(state_of(*eng).pending.size(), 1u);
  EXPECT_FALSE(KrakenSpotBroker::txid(state_of(*eng).pending[0]));  // still wanted: the sync sends it
}

TEST_F(CrashRecoveryTest, AnOrderThatCannotBeSettledNeedsAttentionAndHoldsBackSellsOfItsPosition) {
  // Saved: a position with its stop resting. The pass that dies exits at market: it cancels
  // the stop and sends the exit, which fills.
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  broker->sync(*eng);
  exchange.fill(sent_id());
  broker->poll(*eng);
  state_of(*eng).positions[0].stop = 57000.0;
  broker->sync(*eng);
  const std::string stop_id = sent_id();
  save();
  state_of(*eng).pending.push_back(order(Purpose::kExit, OrderSide::kSell, 0.01, std::nullopt,
                               {{"pos_id", state_of(*eng).positions[0].id}, {"reason", "signal"}}));
  lose_next_add_order_answer();  // the engine dies while it waits for the answer
  broker->sync(*eng);
  EXPECT_EQ(exchange.order(stop_id)["status"], "canceled");
  const std::string exit_id = exchange.order_ids().back();
  EXPECT_EQ(exchange.order(exit_id)["status"], "closed");

  Fault down = fault("/0/private/ClosedOrders", 2);
  down.errors = {"EService:Unavailable"};
  server.add_fault(down);
  restart();
  EXPECT_TRUE(needs_attention());
  events();
  // The saved stop is gone from the exchange; a new one would sell coins already sold.
  EXPECT_EQ(store->open_intent_count(), 1);
  broker->poll(*eng);
  broker->sync(*eng);
  EXPECT_EQ(exchange.order_ids().back(), exit_id);
  EXPECT_EQ(open_sells(), 0);
  EXPECT_EQ(store->open_intent_count(), 1);
  // Once the exchange answers, the exit is found and booked.
  broker->poll(*eng);
  broker->sync(*eng);
  EXPECT_TRUE(state_of(*eng).positions.empty());
  ASSERT_EQ(state_of(*eng).trades.size(), 1u);
  EXPECT_EQ(exchange.order_ids().back(), exit_id);
  save();
  EXPECT_EQ(store->open_intent_count(), 0);
}

TEST_F(CrashRecoveryTest, OnlyAStopCancelledBySomeoneElseIsReportedAsSuch) {
  // Saved: a position with its stop resting. The pass that dies moves the stop: the old one
  // is cancelled and the new one sent.
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  broker->sync(*eng);
  exchange.fill(sent_id());
  broker->poll(*eng);
  state_of(*eng).positions[0].stop = 57000.0;
  broker->sync(*eng);
  const std::string old_stop = sent_id();
  save();
  state_of(*eng).positions[0].stop = 58000.0;
  broker->sync(*eng);
  ASSERT_EQ(exchange.order(old_stop)["status"], "canceled");

  // Back up: the saved stop is found cancelled, by the bot itself.
  restart();
  broker->poll(*eng);
  broker->sync(*eng);
  EXPECT_THAT(events(), ::testing::Contains("stop for BTC/USD was cancelled by the bot before its restart — "
                                            "placing it again if still needed"));
  EXPECT_FALSE(needs_attention());
  EXPECT_EQ(open_sells(), 1);

  // Someone else cancels the resting stop: the bot says so and puts it back.
  save();
  client->cancel_order(sent_id());
  broker->poll(*eng);
  broker->sync(*eng);
  EXPECT_THAT(events(), ElementsAre("stop for BTC/USD was cancelled outside the bot (User requested) — re-placing",
                                    "NEEDS ATTENTION: another bot may be trading this Kraken key — run only one "
                                    "live bot per key",
                                    ::testing::StartsWith("SENT stop-loss sell 0.01 BTC/USD @ 57000.0 [protect] ")));
  EXPECT_EQ(open_sells(), 1);
}

TEST_F(CrashRecoveryTest, AnOrderWhoseIntentIsNotSettledYetIsNotTakenForAnotherBots) {
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  save();
  lose_next_add_order_answer();  // placed and resting; the engine dies before it learns so
  broker->sync(*eng);
  Fault down = fault("/0/private/ClosedOrders");
  down.errors = {"EService:Unavailable"};
  server.add_fault(down);
  restart();
  EXPECT_THAT(events(), ::testing::Not(::testing::Contains(HasSubstr("another bot"))));
}

TEST_F(CrashRecoveryTest, AnEntryOfUnknownFateIsNotSentAgainWhileTheExchangeCannotBeAsked) {
  state_of(*eng).pending.push_back(entry(0.01, 59000.0));
  save();  // queued, unsent
  lose_next_add_order_answer();  // placed; the engine dies before it learns so
  broker->sync(*eng);
  const std::string placed = exchange.order_ids().at(0);

  Fault down = fault("/0/private/OpenOrders", 2);  // the stray listing, then the look-up
  down.errors = {"EService:Unavailable"};
  server.add_fault(down);
  restart();
  EXPECT_TRUE(needs_attention());
  EXPECT_EQ(store->open_intent_count(), 1);
  broker->sync(*eng);
  EXPECT_EQ(exchange.order_ids().size(), 1u);  // the saved entry waits
  broker->poll(*eng);  // the exchange answers again: found, in place of the saved entry
  broker->sync(*eng);
  EXPECT_EQ(exchange.order_ids().size(), 1u);
  ASSERT_EQ(state_of(*eng).pending.size(), 1u);
  EXPECT_EQ(sent_id(), placed);
  save();
  EXPECT_EQ(store->open_intent_count(), 0);
}

}  // namespace
}  // namespace qm
