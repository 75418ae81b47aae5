// A live bot end to end: the runner with the exchange broker against the test exchange.
// Each scenario checks the exact calls the exchange received, in order, and that the bot's
// books (trades, cash, positions) match the fills the exchange reported.
#include <memory>
#include <optional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "common/text/number_text.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"
#include "common/testing/temp_dir.h"
#include "engine/service/live/live_broker.h"
#include "engine/service/bot/runner.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"

namespace qm {
namespace {

using qm::testing::state_of;

using test_exchange::Fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t H = 3600;
constexpr int64_t T0 = 1'699'999'200;
const std::string BTC = "BTC/USD";
const std::string KEY = "QMLIVEBOTKEY0123456789";
const std::string SECRET = "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";

// Long entries on the candles at the given times, exit signals on others.
class TimesSignals : public SignalSource {
 public:
  TimesSignals(const Candles& cs, std::set<int64_t> entries, std::set<int64_t> exits)
      : cs_(cs), entries_(std::move(entries)), exits_(std::move(exits)) {}
  std::optional<Side> entry(std::size_t i) const override {
    return entries_.count(cs_.at(i).t) ? std::optional<Side>(Side::kLong) : std::nullopt;
  }
  bool exit_signal(std::size_t i, Side) const override { return exits_.count(cs_.at(i).t) > 0; }
  bool filters_ok(std::size_t, Side) const override { return true; }
  bool in_session(std::size_t) const override { return true; }
  std::optional<double> atr_at(std::size_t) const override { return std::nullopt; }

 private:
  const Candles& cs_;
  std::set<int64_t> entries_, exits_;
};

struct LiveBotTest : ::testing::Test {
  qm::testing::TempDir dir;
  FakeClock clock{static_cast<double>(T0 + 2 * H + 5)};
  test_exchange::TestExchange exchange{&clock};
  test_exchange::TestExchangeServer server{exchange};
  std::unique_ptr<KrakenSpot> client;
  Json cfg = qm::testing::engine_cfg({{"timeframe", "1h"},
                                      {"pairs", {BTC}},
                                      {"entry_engine", "trend"},
                                      {"order_type", "limit"},
                                      {"sl_mode", "fixed"},
                                      {"sl_pct", 0.05},
                                      {"tp_pct", 0.0},
                                      {"sizing_mode", "fixed_usd"},
                                      {"position_usd", 120.0},
                                      {"live_budget_usd", 500.0}});
  std::set<int64_t> entries{T0 + H}, exits;

  void SetUp() override {
    exchange.add_key({KEY, SECRET});
    exchange.set_balance("main", "ZUSD", 10000);
    exchange.set_price(BTC, 60000, 59999.9, 60000.1);
    client = make_client(KEY);
    candles(T0, 2, 60000);
  }
  std::unique_ptr<KrakenSpot> make_client(const std::string& key) {
    KrakenOptions o;
    o.key = key;
    o.secret = SECRET;
    o.base_url = server.url();
    o.clock = &clock;
    return std::make_unique<KrakenSpot>(o);
  }
  void candles(int64_t from, int n, double px) {
    Candles cs;
    for (int k = 0; k < n; ++k) cs.push_back(qm::testing::flat(from + k * H, px));
    CandleStore(dir.path()).upsert(BTC, 60, cs);
  }
  std::unique_ptr<Runner> runner() {
    RunnerOptions o;
    o.mode = Mode::live;
    o.cfg = cfg;
    o.data_dir = dir.path();
    o.fetch = false;
    o.client = client.get();
    o.clock = &clock;
    o.live_broker = kraken_spot_broker_maker(&clock);
    auto e = entries;
    auto x = exits;
    o.signals = [e, x](const Json&, const Candles& cs) { return std::make_unique<TimesSignals>(cs, e, x); };
    return std::make_unique<Runner>(std::move(o));
  }
  // The calls the exchange received since the last look: "<Name> <fields without nonce>".
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      std::string name = r.path.substr(r.path.rfind('/') + 1);
      std::string fields = r.method == "GET" ? r.query : r.body;
      if (auto n = fields.find("nonce="); n != std::string::npos) fields.erase(n == 0 ? 0 : n - 1);
      out.push_back(name + (fields.empty() ? "" : " " + fields));
    }
    server.clear_requests();
    return out;
  }
  std::vector<std::string> stored_events(Runner& r) {
    std::vector<std::string> out;
    for (const auto& line : r.state().events(1000)) out.push_back(qm::testing::msg_of(line));
    return out;
  }
  // The exchange id of the first sent pending order (of that purpose, when given).
  static std::string first_txid(const Runner& r, std::optional<Purpose> purpose = std::nullopt) {
    for (const auto& o : r.eng().pending())
      if (!o.meta.txid.empty() && (!purpose || o.purpose == *purpose)) return o.meta.txid;
    return "";
  }
  void next_candle(int64_t t, double px) {
    candles(t, 1, px);
    clock.set(static_cast<double>(t + H + 5));
  }
  // The bot's working orders as "<purpose> <side> <qty> @ <price>", after checking that each
  // was sent, that the broker tracks exactly those, and that each rests open on the exchange.
  std::vector<std::string> working(Runner& r) {
    std::vector<std::string> out, sent, tracked;
    for (const auto& o : state_of(r.eng()).pending) {
      out.push_back(std::string(to_text(o.purpose)) + " " + std::string(to_text(o.side)) + " " +
                    text::repr(o.qty) + " @ " + text::repr(o.price));
      EXPECT_FALSE(o.meta.txid.empty()) << out.back() << " was not sent";
      if (!o.meta.txid.empty()) sent.push_back(o.meta.txid);
    }
    for (const auto& [id, o] : r.live_broker()->tracked) tracked.push_back(id);
    EXPECT_THAT(tracked, ::testing::UnorderedElementsAreArray(sent));
    for (const auto& id : sent) EXPECT_EQ(exchange.order(id)["status"], "open") << id;
    return out;
  }
};

const std::string ENTRY_BUY = "AddOrder pair=XBTUSD&type=buy&ordertype=limit&volume=0.002&price=60000&oflags=post%2Cfciq&userref=4851001";

TEST_F(LiveBotTest, AnEntryIsSentFilledBookedThenProtectedByAStopThatLaterFills) {
  auto r = runner();
  EXPECT_THAT(calls(), ElementsAre("OpenOrders userref=4851001"));
  r->tick();  // the newest candle gives the entry, sent at the end of the pass
  EXPECT_THAT(calls(), ElementsAre("AssetPairs pair=XBTUSD", ENTRY_BUY));
  std::string entry_id = first_txid(*r);
  ASSERT_FALSE(entry_id.empty());

  exchange.fill(entry_id);  // rests, then fills as maker at its limit
  clock.advance(60);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + entry_id + "&trades=true", "Ticker pair=XBTUSD",
                                   "AddOrder pair=XBTUSD&type=sell&ordertype=stop-loss&volume=0.002&price=57000&oflags=fciq&userref=4851001"));
  ASSERT_EQ(state_of(r->eng()).positions.size(), 1u);
  const Position& pos = state_of(r->eng()).positions[0];
  EXPECT_DOUBLE_EQ(pos.qty, 0.002);
  EXPECT_DOUBLE_EQ(pos.entry, 60000.0);
  EXPECT_DOUBLE_EQ(pos.fees, 120.0 * 0.0025);
  EXPECT_DOUBLE_EQ(r->broker().cash, 500.0 - 120.0 - 0.3);
  std::string stop_id = first_txid(*r);

  exchange.set_price(BTC, 56900, 56899.9, 56900.1);  // the stop triggers and sells at the bid
  clock.advance(60);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + stop_id + "&trades=true"));
  EXPECT_TRUE(state_of(r->eng()).positions.empty());
  EXPECT_TRUE(state_of(r->eng()).pending.empty());
  auto trades = r->state().trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].reason, "stop");
  EXPECT_DOUBLE_EQ(trades[0].exit, 56899.9);
  double exit_fee = 0.002 * 56899.9 * 0.004;
  EXPECT_DOUBLE_EQ(trades[0].fees, exit_fee + 0.3);
  EXPECT_NEAR(r->broker().cash, 500.0 - 0.3 + (56899.9 - 60000.0) * 0.002 - exit_fee, 1e-9);
  EXPECT_NEAR(r->broker().fees_paid, 0.3 + exit_fee, 1e-12);
  auto ev = stored_events(*r);
  EXPECT_THAT(ev, ::testing::Contains("SENT limit post buy 0.002 BTC/USD @ 60000.0 [entry] " + entry_id));
  EXPECT_THAT(ev, ::testing::Contains("SENT stop-loss sell 0.002 BTC/USD @ 57000.0 [protect] " + stop_id));
}

TEST_F(LiveBotTest, APostOnlyRefusalIsResentAsAPlainLimitInTheSamePass) {
  exchange.set_price(BTC, 59000, 58999.9, 59000.1);  // the candle's close is above the ask
  auto r = runner();
  r->tick();
  std::string refused = first_txid(*r);
  EXPECT_EQ(exchange.order(refused)["reason"], "Post only order");
  calls();
  clock.advance(60);
  r->tick();
  std::string plain = first_txid(*r);
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + refused + "&trades=true",
                                   "AddOrder pair=XBTUSD&type=buy&ordertype=limit&volume=0.002&price=60000&oflags=fciq&userref=4851001"));
  EXPECT_THAT(stored_events(*r), ::testing::Contains("post-only entry BTC/USD @ 60000.0 rejected — resending as plain limit"));
  // It took liquidity at the ask.
  clock.advance(60);
  r->tick();
  ASSERT_EQ(state_of(r->eng()).positions.size(), 1u);
  EXPECT_DOUBLE_EQ(state_of(r->eng()).positions[0].entry, 59000.1);
  EXPECT_DOUBLE_EQ(r->broker().cash, 500.0 - 0.002 * 59000.1 * 1.004);
}

TEST_F(LiveBotTest, APartFilledEntryThatTimesOutIsCancelledAndWhatFilledIsBooked) {
  cfg["limit_timeout_bars"] = 1;
  auto r = runner();
  r->tick();
  std::string id = first_txid(*r);
  exchange.fill(id, 0.0008);
  calls();
  candles(T0 + 2 * H, 2, 60500);
  clock.set(static_cast<double>(T0 + 4 * H + 5));
  r->tick();  // still working at the poll; the steps time it out; the sync cancels it
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + id + "&trades=true", "CancelOrder txid=" + id,
                                   "QueryOrders txid=" + id + "&trades=true"));
  ASSERT_EQ(state_of(r->eng()).positions.size(), 1u);
  EXPECT_DOUBLE_EQ(state_of(r->eng()).positions[0].qty, 0.0008);
  EXPECT_DOUBLE_EQ(r->broker().cash, 500.0 - 0.0008 * 60000 * 1.0025);
  // Booked at the cancel, after this pass's stops were settled: protected at the next pass.
  clock.advance(60);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("Ticker pair=XBTUSD",
                                   "AddOrder pair=XBTUSD&type=sell&ordertype=stop-loss&volume=0.0008&price=57000&oflags=fciq&userref=4851001"));
}

TEST_F(LiveBotTest, AStopThatFilledUnseenIsCancelledAsUnknownOrderAndBooked) {
  exits = {T0 + 2 * H};
  auto r = runner();
  r->tick();
  exchange.fill(first_txid(*r));
  clock.advance(60);
  r->tick();
  std::string stop_id = first_txid(*r);
  // The stop fills while the poll of the next pass fails; then the exit signal comes.
  exchange.set_price(BTC, 56900, 56899.9, 56900.1);
  Fault down;
  down.path = "/0/private/QueryOrders";
  down.errors = {"EService:Unavailable"};
  server.add_fault(down);
  calls();
  next_candle(T0 + 2 * H, 57000);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + stop_id + "&trades=true", "Ticker pair=XBTUSD",
                                   "CancelOrder txid=" + stop_id, "QueryOrders txid=" + stop_id + "&trades=true"));
  auto ev = stored_events(*r);
  EXPECT_THAT(ev, ::testing::Contains("order poll failed: EService:Unavailable"));
  EXPECT_TRUE(state_of(r->eng()).positions.empty());
  EXPECT_TRUE(state_of(r->eng()).pending.empty());
  auto trades = r->state().trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].reason, "stop");
  EXPECT_DOUBLE_EQ(trades[0].exit, 56899.9);
  EXPECT_EQ(exchange.order_ids().size(), 2u);  // no market sell after it
}

TEST_F(LiveBotTest, ADcaCycleIsProtectedByAStopAndFollowedUpByRestingBuysUntilItsTarget) {
  cfg.update(Json{{"entry_engine", "dca"},
                  {"sl_pct", 0.035},
                  {"dca_base_pct", 0.2},
                  {"dca_safety_pct", 0.2},
                  {"dca_volume_scale", 1.5},
                  {"dca_step_pct", 0.02},
                  {"dca_step_scale", 1.2},
                  {"dca_max_safety_orders", 6},
                  {"dca_tp_pct", 0.03}});
  auto r = runner();
  calls();
  // The first buy: a fifth of the $500 budget, post-only at the close.
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("AssetPairs pair=XBTUSD",
                                   "AddOrder pair=XBTUSD&type=buy&ordertype=limit&volume=0.00166666&price=60000"
                                   "&oflags=post%2Cfciq&userref=4851001"));
  const std::string entry_id = first_txid(*r, Purpose::kEntry);
  ASSERT_FALSE(entry_id.empty());

  // Filled as maker: booked at the exchange's price and fee, armed, and its safety net sent
  // as a stop 3.5 % under the deepest follow-up (60000 x (1 - 0.1985984) x 0.965).
  exchange.fill(entry_id);
  clock.advance(60);
  r->tick();
  const std::string stop_sell = "AddOrder pair=XBTUSD&type=sell&ordertype=stop-loss&volume=";
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + entry_id + "&trades=true", "Ticker pair=XBTUSD",
                                   stop_sell + "0.00166666&price=46401.2&oflags=fciq&userref=4851001"));
  const double q1 = 0.00166666, fee1 = q1 * 60000 * 0.0025;
  ASSERT_EQ(state_of(r->eng()).positions.size(), 1u);
  {
    const Position& pos = state_of(r->eng()).positions[0];
    EXPECT_EQ(pos.engine, EntryEngine::kDca);
    EXPECT_DOUBLE_EQ(pos.qty, q1);
    EXPECT_DOUBLE_EQ(pos.entry, 60000.0);
    EXPECT_NEAR(pos.fees, fee1, 1e-12);
    EXPECT_DOUBLE_EQ(*pos.tp, 61800.0);
    EXPECT_DOUBLE_EQ(*pos.next_safety_price, 58800.0);
  }
  EXPECT_NEAR(r->broker().cash, 500 - q1 * 60000 - fee1, 1e-9);
  EXPECT_THAT(working(*r), ElementsAre("protect sell 0.00166666 @ 46401.2"));
  const std::string stop1 = first_txid(*r, Purpose::kProtect);

  // The next candle queues the first follow-up, 2 % under the first buy, for a fifth of the
  // equity; it rests beside the stop.
  next_candle(T0 + 2 * H, 60000);
  r->tick();
  const double q2 = 0.00169982;  // (500 - fee1) x 0.2 / 58800, in whole lots
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + stop1 + "&trades=true", "Ticker pair=XBTUSD",
                                   "AddOrder pair=XBTUSD&type=buy&ordertype=limit&volume=0.00169982&price=58800"
                                   "&oflags=post%2Cfciq&userref=4851001"));
  EXPECT_THAT(working(*r), ElementsAre("protect sell 0.00166666 @ 46401.2", "dca_safety buy 0.00169982 @ 58800.0"));
  const std::string follow_up = first_txid(*r, Purpose::kDcaSafety);

  // Price dips to it: the follow-up fills, the average falls, and the stop is replaced by one
  // for the whole position at the same trigger (the old one cancelled first).
  exchange.set_price(BTC, 58800, 58799.9, 58800);
  clock.advance(60);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + stop1 + "%2C" + follow_up + "&trades=true",
                                   "Ticker pair=XBTUSD", "CancelOrder txid=" + stop1,
                                   "QueryOrders txid=" + stop1 + "&trades=true",
                                   stop_sell + "0.00336648&price=46401.2&oflags=fciq&userref=4851001"));
  const double fee2 = q2 * 58800 * 0.0025;
  const double avg = (q1 * 60000 + q2 * 58800) / (q1 + q2);
  ASSERT_EQ(state_of(r->eng()).positions.size(), 1u);
  {
    const Position& pos = state_of(r->eng()).positions[0];
    EXPECT_DOUBLE_EQ(pos.qty, q1 + q2);
    EXPECT_NEAR(pos.entry, avg, 1e-9);
    EXPECT_NEAR(pos.fees, fee1 + fee2, 1e-12);
    EXPECT_EQ(pos.safety_filled, 1);
    EXPECT_NEAR(*pos.tp, avg * 1.03, 1e-9);
    EXPECT_DOUBLE_EQ(*pos.next_safety_price, 60000 * (1 - 0.02 * 2.2));
  }
  EXPECT_NEAR(r->broker().cash, 500 - q1 * 60000 - fee1 - q2 * 58800 - fee2, 1e-9);
  EXPECT_EQ(exchange.order(stop1)["status"], "canceled");
  EXPECT_THAT(working(*r), ElementsAre("protect sell 0.00336648 @ 46401.2"));
  EXPECT_THAT(stored_events(*r), ::testing::Contains(::testing::StartsWith("DCA add BTC/USD #1 @ 58800.00 avg=")));

  // The last price reaches the target: the stop is cancelled and the lot sold at market; the
  // fill ends the cycle.
  const std::string stop2 = first_txid(*r, Purpose::kProtect);
  const double bid = 61190;
  exchange.set_price(BTC, 61200, bid, 61200.1);
  clock.advance(60);
  r->tick();
  const std::string exit_id = exchange.order_ids().back();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + stop2 + "&trades=true", "Ticker pair=XBTUSD",
                                   "CancelOrder txid=" + stop2, "QueryOrders txid=" + stop2 + "&trades=true",
                                   "AddOrder pair=XBTUSD&type=sell&ordertype=market&volume=0.00336648"
                                   "&oflags=fciq&userref=4851001"));
  clock.advance(60);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + exit_id + "&trades=true"));
  EXPECT_TRUE(state_of(r->eng()).positions.empty());
  EXPECT_TRUE(working(*r).empty());
  auto trades = r->state().trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].reason, "dca tp");
  EXPECT_DOUBLE_EQ(trades[0].qty, q1 + q2);
  EXPECT_DOUBLE_EQ(trades[0].exit, bid);
  const double fee3 = (q1 + q2) * bid * 0.004;
  EXPECT_NEAR(trades[0].fees, fee1 + fee2 + fee3, 1e-9);
  EXPECT_NEAR(r->broker().cash, 500 - q1 * 60000 - q2 * 58800 + (q1 + q2) * bid - fee1 - fee2 - fee3, 1e-9);
  EXPECT_NEAR(r->broker().fees_paid, fee1 + fee2 + fee3, 1e-12);
  EXPECT_EQ(state_of(r->eng()).dca_cycle_done.at(BTC), 2);
}

TEST_F(LiveBotTest, AGridRestsPostOnlyRungBuysAndAFilledRungSellsOneUpThenBuysAgain) {
  cfg.update(Json{{"entry_engine", "grid"}, {"grid_levels", 4}, {"grid_auto_range_pct", 0.04}});
  auto r = runner();
  calls();
  // The ladder is laid at the first close stepped: 57600 to 62400 in four steps of 2.02 %; a
  // quarter of the budget, $31.25 a rung at the close, buys at the three rungs under it.
  r->tick();
  const std::string rung_buy = "AddOrder pair=XBTUSD&type=buy&ordertype=limit&volume=0.00052083&price=";
  const std::string post = "&oflags=post%2Cfciq&userref=4851001";
  EXPECT_THAT(calls(), ElementsAre("AssetPairs pair=XBTUSD", rung_buy + "57600" + post, rung_buy + "58764.2" + post,
                                   rung_buy + "59952" + post));
  EXPECT_THAT(working(*r), ElementsAre("grid_buy buy 0.00052083 @ 57600.0", "grid_buy buy 0.00052083 @ 58764.2",
                                       "grid_buy buy 0.00052083 @ 59952.0"));
  const std::vector<std::string> buys = exchange.order_ids();
  ASSERT_EQ(buys.size(), 3u);

  // The top rung buys; its sell rests one rung up.
  exchange.set_price(BTC, 59950, 59949.9, 59950);
  clock.advance(60);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + buys[0] + "%2C" + buys[1] + "%2C" + buys[2] + "&trades=true",
                                   "Ticker pair=XBTUSD",
                                   "AddOrder pair=XBTUSD&type=sell&ordertype=limit&volume=0.00052083&price=61163.7" + post));
  const double q = 0.00052083, buy_fee = q * 59952 * 0.0025;
  ASSERT_EQ(state_of(r->eng()).positions.size(), 1u);
  EXPECT_EQ(state_of(r->eng()).positions[0].engine, EntryEngine::kGrid);
  EXPECT_EQ(state_of(r->eng()).positions[0].level, 2);
  EXPECT_DOUBLE_EQ(state_of(r->eng()).positions[0].entry, 59952.0);
  EXPECT_FALSE(state_of(r->eng()).positions[0].stop);  // no exchange stop for a grid position
  EXPECT_NEAR(r->broker().cash, 500 - q * 59952 - buy_fee, 1e-9);
  EXPECT_THAT(working(*r), ElementsAre("grid_buy buy 0.00052083 @ 57600.0", "grid_buy buy 0.00052083 @ 58764.2",
                                       "grid_sell sell 0.00052083 @ 61163.7"));
  const std::string sell = exchange.order_ids().back();

  // Price rises through the sell: the round trip is booked and the rung buys again.
  exchange.set_price(BTC, 61200, 61200, 61200.1);
  clock.advance(60);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre("QueryOrders txid=" + buys[0] + "%2C" + buys[1] + "%2C" + sell + "&trades=true",
                                   rung_buy + "59952" + post));
  EXPECT_TRUE(state_of(r->eng()).positions.empty());
  auto trades = r->state().trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].reason, "grid");
  EXPECT_DOUBLE_EQ(trades[0].entry, 59952.0);
  EXPECT_DOUBLE_EQ(trades[0].exit, 61163.7);
  const double sell_fee = q * 61163.7 * 0.0025;
  EXPECT_NEAR(trades[0].fees, buy_fee + sell_fee, 1e-9);  // the exchange reports 10 decimals
  EXPECT_NEAR(r->broker().cash, 500 + q * (61163.7 - 59952) - buy_fee - sell_fee, 1e-9);
  EXPECT_THAT(working(*r), ElementsAre("grid_buy buy 0.00052083 @ 57600.0", "grid_buy buy 0.00052083 @ 58764.2",
                                       "grid_buy buy 0.00052083 @ 59952.0"));
}

TEST_F(LiveBotTest, AGridAboveItsFixedRangeKeepsItsSentBuysWhileTheSameLadderWouldBeLaid) {
  cfg.update(Json{{"entry_engine", "grid"},
                  {"grid_levels", 4},
                  {"grid_low", 57000.0},
                  {"grid_high", 59000.0},
                  {"grid_follow_up", true},
                  {"grid_capital_usd", 100.0}});
  auto r = runner();
  r->tick();  // laid above its range: every rung buys
  ASSERT_EQ(exchange.order_ids().size(), 4u);
  const auto sent = working(*r);
  calls();
  // Another close of 60000 would lay the very same ladder with the very same buys: the sent
  // ones (at the exchange's prices and lots) stay, and nothing is cancelled or sent again.
  next_candle(T0 + 2 * H, 60000);
  r->tick();
  EXPECT_THAT(calls(), ElementsAre(::testing::StartsWith("QueryOrders txid=")));
  EXPECT_EQ(working(*r), sent);
  EXPECT_EQ(exchange.order_ids().size(), 4u);
}

TEST_F(LiveBotTest, AKeyWithoutOrderPermissionsRefusesTheStart) {
  exchange.add_key({"TRADEONLY", SECRET, {"funds", "trade", "cancel"}});
  client = make_client("TRADEONLY");
  try {
    runner();
    FAIL() << "started";
  } catch (const StartRefusal& e) {
    EXPECT_EQ(std::string(e.what()), missing_permissions());
    EXPECT_THAT(std::string(e.what()), HasSubstr("missing permissions"));
  }
  EXPECT_THAT(calls(), ElementsAre("OpenOrders userref=4851001"));
}

}  // namespace
}  // namespace qm
