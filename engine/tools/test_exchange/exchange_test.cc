// The test exchange's own behaviour, called directly (no network): the checks of
// private calls, permissions, and how orders rest, fill, trigger and end.
#include "engine/tools/test_exchange/exchange.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "engine/service/exchange/kraken_sign.h"

namespace qm::test_exchange {
namespace {

// Runs a TestExchange in process, with a fake clock and hand-set prices, and checks its JSON
// replies and stored orders against exact texts and amounts. Private calls go from call or place
// through raw, which signs the body and passes it to exchange.handle, the same entry the public
// calls use. Tests then move the market with set_price, or act on an order with fill and cancel,
// and read the result back through order, balance or another signed call. Steps within a test
// build on each other, since orders, prices and used nonces stay in the exchange until the test
// ends.
const std::string SECRET = "c2SebmQ7EVO5jHYrBWDxud99ePGgfEAzoB==";  // "secret-bytes-for-the-test"

// gtest builds a new fixture for each TEST_F, so no order, balance or nonce carries over from one
// test to the next.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange.add_key({"K", SECRET});
    exchange.set_balance("main", "ZUSD", 100000);
    // Last, bid, ask. The three differ so that a fill price shows which one was used: buys take
    // 60001, sells 59999.
    exchange.set_price("BTC/USD", 60000, 59999, 60001);
  }

  // A signed private call with the next nonce; answers the whole JSON reply.
  Json call(const std::string& name, kraken::Fields fields = {}, const std::string& key = "K") {
    // The nonce goes both into the body and to the signature, and the two must be the same number.
    // One counter serves every key, so it rises for each of them. The fields are taken by value,
    // so a caller's list can be reused without gathering old nonces.
    fields.emplace_back("nonce", std::to_string(++nonce));
    return raw(name, kraken::form_encode(fields), key, std::to_string(nonce));
  }

  // Signs and sends exactly the body it is given, so a test can choose a stale nonce, an unknown
  // key or a wrong secret. The same body string is signed and handed over; encoding it twice could
  // break the match.
  Json raw(const std::string& name, const std::string& body, const std::string& key, const std::string& nonce_text,
           const std::string& secret = SECRET) {
    std::string path = "/0/private/" + name;
    std::string sign = kraken::signature_b64(secret, path, nonce_text, body);
    Answer a = exchange.handle("POST", path, "", body, key, sign);
    return Json::parse(a.body);
  }

  static std::string error(const Json& reply) {
    // Gives the first error text, or an empty string for success, so a test can compare one string
    // in both cases. The reply must have an "error" array, as indexing a const Json by a missing
    // key is not allowed.
    return reply["error"].empty() ? "" : reply["error"][0].get<std::string>();
  }

  // Places an order and answers its id.
  std::string place(kraken::Fields fields) {
    Json r = call("AddOrder", std::move(fields));
    // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(error(r), "");
    return r["result"]["txid"][0];
  }

  // Must stay declared before exchange, which is given its address: members are built in this
  // order and destroyed in reverse, so the clock outlives its user.
  FakeClock clock{1'700'000'000.0};
  TestExchange exchange{&clock};
  int64_t nonce = 1000;
};

TEST_F(ExchangeTest, ChecksKeySignatureAndRisingNonceInThatOrder) {
  EXPECT_EQ(error(raw("Balance", "nonce=5000", "NOPE", "5000")), "EAPI:Invalid key");
  EXPECT_EQ(error(raw("Balance", "nonce=5000", "K", "5000", "b3RoZXI=")), "EAPI:Invalid signature");
  EXPECT_EQ(error(raw("Balance", "", "K", "")), "EAPI:Invalid nonce");
  // Nonce 5000 still works although two refused calls above carried it; only an accepted call uses
  // it up.
  EXPECT_EQ(error(raw("Balance", "nonce=5000", "K", "5000")), "");
  EXPECT_EQ(error(raw("Balance", "nonce=5000", "K", "5000")), "EAPI:Invalid nonce");  // replayed
  EXPECT_EQ(error(raw("Balance", "nonce=4999", "K", "4999")), "EAPI:Invalid nonce");
  EXPECT_EQ(error(raw("Balance", "nonce=5001", "K", "5001")), "");
  // Another key keeps nonces of its own.
  exchange.add_key({"K2", SECRET});
  EXPECT_EQ(error(raw("Balance", "nonce=10", "K2", "10")), "");
  // A call with a bad signature does not use up its nonce.
  EXPECT_EQ(error(raw("Balance", "nonce=6000", "K", "6000", "b3RoZXI=")), "EAPI:Invalid signature");
  EXPECT_EQ(error(raw("Balance", "nonce=6000", "K", "6000")), "");
}

TEST_F(ExchangeTest, EachKeyMayMakeOnlyTheCallsItsPermissionsAllow) {
  struct Case {
    std::string call;
    kraken::Fields fields;
    std::vector<std::string> enough;  // any one of these
  };
  // A live order, so that the QueryOrders case below has a real id to ask for.
  std::string txid = place({{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "1"}, {"price", "50000"}});
  // The calls are chosen to change nothing when allowed: AddOrder only validates, and CancelOrder
  // names an id that does not exist.
  const Case cases[] = {
      {"Balance", {}, {"funds"}},
      {"OpenOrders", {}, {"open"}},
      {"ClosedOrders", {}, {"closed"}},
      {"QueryOrders", {{"txid", txid}}, {"open", "closed"}},
      {"AddOrder", {{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "1"}, {"price", "50000"}, {"validate", "true"}}, {"trade"}},
      {"CancelOrder", {{"txid", "OXXXXX-XXXXX-XXXXXX"}}, {"cancel"}},
  };
  for (const auto& c : cases) {
    for (const auto& perm : ALL_PERMISSIONS) {
      // Adding the key again under the same name replaces its permissions, so on each pass it
      // holds just the one being tried.
      exchange.add_key({"ONE", SECRET, {perm}});
      bool allowed = std::find(c.enough.begin(), c.enough.end(), perm) != c.enough.end();
      std::string err = error(call(c.call, c.fields, "ONE"));
      // An allowed call may still fail for another reason, such as the unknown id in CancelOrder,
      // so only the permission error is ruled out.
      if (allowed)
        EXPECT_NE(err, "EGeneral:Permission denied") << c.call << " with " << perm;
      else
        EXPECT_EQ(err, "EGeneral:Permission denied") << c.call << " with " << perm;
    }
  }
}

TEST_F(ExchangeTest, ALimitOrderRestsAndFillsWhenThePriceCrossesItFullyOrPartly) {
  std::string id = place({{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "0.5"},
                          {"price", "59000"}, {"oflags", "post,fciq"}, {"userref", "4851001"}});
  Json o = exchange.order(id);
  EXPECT_EQ(o["status"], "open");
  EXPECT_EQ(o["vol_exec"], "0");
  EXPECT_EQ(o["userref"], 4851001);
  // The description pads the volume to 8 decimals and the price to the pair's 1, while amounts
  // such as vol_exec drop trailing zeros.
  EXPECT_EQ(o["descr"]["order"], "buy 0.50000000 XBTUSD @ limit 59000.0");

  exchange.set_price("BTC/USD", 59500, 59499, 59501);  // not yet
  EXPECT_EQ(exchange.order(id)["status"], "open");
  exchange.set_price("BTC/USD", 58990, 58990, 58995, 0.2);  // crosses, but only 0.2 is there
  o = exchange.order(id);
  EXPECT_EQ(o["status"], "open");
  EXPECT_EQ(o["vol_exec"], "0.2");
  // 0.2 at the order's own limit of 59000 makes 11800; the lower ask of 58995 is not used for a
  // resting order.
  EXPECT_EQ(o["cost"], "11800");
  EXPECT_EQ(o["price"], "59000");
  EXPECT_EQ(o["fee"], "29.5");  // maker rate 0.25 %
  // With no size given, the rest fills: 0.3 more at 59000 brings the cost to 29500 and the fee to
  // 0.25 % of that, 73.75.
  exchange.set_price("BTC/USD", 58990, 58990, 58995);
  o = exchange.order(id);
  EXPECT_EQ(o["status"], "closed");
  EXPECT_EQ(o["vol_exec"], "0.5");
  EXPECT_EQ(o["cost"], "29500");
  EXPECT_EQ(o["fee"], "73.75");
  EXPECT_EQ(o["trades"].size(), 2u);
  EXPECT_DOUBLE_EQ(exchange.balance("main", "XXBT"), 0.5);
  EXPECT_DOUBLE_EQ(exchange.balance("main", "ZUSD"), 100000 - 29500 - 73.75);
}

TEST_F(ExchangeTest, MarketOrdersFillAtTheTouchAndStopsTriggerWhenTheLastPriceReachesThem) {
  std::string buy = place({{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "market"}, {"volume", "1"}});
  Json o = exchange.order(buy);
  EXPECT_EQ(o["status"], "closed");
  EXPECT_EQ(o["price"], "60001");
  EXPECT_EQ(o["fee"], "240.004");  // taker rate 0.4 %
  EXPECT_EQ(o["descr"]["order"], "buy 1.00000000 XBTUSD @ market");

  std::string stop = place({{"pair", "XBTUSD"}, {"type", "sell"}, {"ordertype", "stop-loss"}, {"volume", "1"},
                            {"price", "58000"}});
  EXPECT_EQ(exchange.order(stop)["descr"]["order"], "sell 1.00000000 XBTUSD @ stop loss 58000.0");
  exchange.set_price("BTC/USD", 58500);
  EXPECT_EQ(exchange.order(stop)["status"], "open");
  // The last price has fallen through 58000, so the stop becomes a market sell and gets the bid,
  // 57890, not its trigger price.
  exchange.set_price("BTC/USD", 57900, 57890, 57910);
  o = exchange.order(stop);
  EXPECT_EQ(o["status"], "closed");
  EXPECT_EQ(o["price"], "57890");

  std::string buy_stop = place({{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "stop-loss"}, {"volume", "1"},
                                {"price", "59000"}});
  // A buy stop triggers on the way up, and reaching 59000 exactly is enough. It then pays the ask,
  // 59001.
  exchange.set_price("BTC/USD", 59000, 58999, 59001);
  EXPECT_EQ(exchange.order(buy_stop)["price"], "59001");
}

TEST_F(ExchangeTest, ACrossingPostOnlyOrderIsTakenThenEnded) {
  std::string post = place({{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "0.1"},
                            {"price", "60500"}, {"oflags", "post"}});
  // A post-only buy at 60500 would take the ask at 60001. AddOrder still accepts it and gives an
  // id, so a client learns of the cancellation only by querying the order.
  Json o = call("QueryOrders", {{"txid", post}, {"trades", "true"}})["result"][post];
  EXPECT_EQ(o["status"], "canceled");
  EXPECT_EQ(o["vol_exec"], "0");
  EXPECT_EQ(o["reason"], "Post only order");

  std::string plain = place({{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "0.1"},
                             {"price", "60500"}});
  o = exchange.order(plain);
  EXPECT_EQ(o["status"], "closed");
  EXPECT_EQ(o["price"], "60001");  // filled at the ask, as a taker
}

TEST_F(ExchangeTest, AValidatedOrderIsCheckedButNeverPlaced) {
  Json r = call("AddOrder", {{"pair", "XBTUSD"}, {"type", "sell"}, {"ordertype", "limit"}, {"volume", "0.25"},
                             {"price", "70000"}, {"validate", "true"}});
  EXPECT_EQ(error(r), "");
  EXPECT_FALSE(r["result"].contains("txid"));
  EXPECT_EQ(r["result"]["descr"]["order"], "sell 0.25000000 XBTUSD @ limit 70000.0");
  EXPECT_TRUE(exchange.order_ids().empty());
  // Validation applies the size rules too, so a volume under the minimum is refused just as in a
  // real order.
  r = call("AddOrder", {{"pair", "XBTUSD"}, {"type", "sell"}, {"ordertype", "limit"}, {"volume", "0.00001"},
                        {"price", "70000"}, {"validate", "true"}});
  EXPECT_EQ(error(r), "EOrder:Order minimum not met");
}

TEST_F(ExchangeTest, RefusesBadOrdersWithTheExchangesTexts) {
  struct Case {
    kraken::Fields fields;
    std::string error;
  };
  kraken::Fields base = {{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "0.01"}};
  // Appends to a copy of base and does not replace fields, so cases that need another pair, type
  // or volume are written out in full.
  auto with = [&](kraken::Fields extra) {
    kraken::Fields f = base;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  // Stays open through all the cases, holding the cl_ord_id that the duplicate case runs into.
  std::string open = place(with({{"price", "50000"}, {"cl_ord_id", "taken"}}));
  // Each case breaks one rule and passes those checked before it. A volume of 0.0001 meets the
  // order minimum, but at a price of 10 it costs 0.001, too little. ETHUSD is a known pair with no
  // price set, hence Unavailable and not an unknown pair.
  const Case cases[] = {
      {with({{"price", "50000.05"}}), "EOrder:Invalid price:XBTUSD price can only be specified up to 1 decimals."},
      {with({}), "EGeneral:Invalid arguments:price"},
      {with({{"price", "1e5"}}), "EGeneral:Invalid arguments:price"},
      {{{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "0.00001"}, {"price", "50000"}},
       "EOrder:Order minimum not met"},
      {{{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "0.0001"}, {"price", "10"}},
       "EOrder:Cost minimum not met"},
      {{{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "-1"}, {"price", "10"}},
       "EGeneral:Invalid arguments:volume"},
      {{{"pair", "XBTEUR"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "1"}, {"price", "10"}},
       "EQuery:Unknown asset pair"},
      {{{"pair", "XBTUSD"}, {"type", "hold"}, {"ordertype", "limit"}, {"volume", "1"}, {"price", "10"}},
       "EGeneral:Invalid arguments:type"},
      {{{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "iceberg"}, {"volume", "1"}, {"price", "10"}},
       "EGeneral:Invalid arguments:ordertype"},
      {with({{"price", "50000"}, {"oflags", "post,moon"}}), "EGeneral:Invalid arguments:oflags"},
      {with({{"price", "50000"}, {"userref", "4851001x"}}), "EGeneral:Invalid arguments:userref"},
      {with({{"price", "50000"}, {"cl_ord_id", "far-too-long-free-text"}}), "EGeneral:Invalid arguments:cl_ord_id"},
      {with({{"price", "50000"}, {"userref", "1"}, {"cl_ord_id", "both"}}), "EGeneral:Invalid arguments:cl_ord_id"},
      {with({{"price", "50000"}, {"cl_ord_id", "taken"}}), "EOrder:Duplicate cl_ord_id"},
      {{{"pair", "ETHUSD"}, {"type", "buy"}, {"ordertype", "market"}, {"volume", "1"}}, "EService:Unavailable"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(call("AddOrder", c.fields)), c.error) << kraken::form_encode(c.fields);
  // Just the order placed above: no refused call left one behind.
  EXPECT_EQ(exchange.order_ids().size(), 1u);
  // Long and short UUIDs are fine, and a cl_ord_id is free again once its order ended.
  EXPECT_EQ(error(call("AddOrder", with({{"price", "50000"}, {"cl_ord_id", "6d1b345e-2821-40e2-ad83-4ecb18a06876"}}))), "");
  EXPECT_EQ(error(call("AddOrder", with({{"price", "50000"}, {"cl_ord_id", "da8e4ad59b78481c93e589746b0cf91f"}}))), "");
  exchange.cancel(open);
  EXPECT_EQ(error(call("AddOrder", with({{"price", "50000"}, {"cl_ord_id", "taken"}}))), "");
}

TEST_F(ExchangeTest, ControlFillsAndCancelsOrders) {
  std::string id = place({{"pair", "XBTUSD"}, {"type", "sell"}, {"ordertype", "limit"}, {"volume", "2"}, {"price", "61000"}});
  // Without a price the fill happens at the order's limit: 0.5 at 61000 costs 30500.
  exchange.fill(id, 0.5);
  Json o = exchange.order(id);
  EXPECT_EQ(o["status"], "open");
  EXPECT_EQ(o["vol_exec"], "0.5");
  EXPECT_EQ(o["cost"], "30500");
  exchange.fill(id, 0.5, 61200);
  // The order's price is the average over its fills: (30500 + 30600) / 1 = 61100.
  EXPECT_EQ(exchange.order(id)["price"], "61100");
  exchange.cancel(id, "Order expired");
  o = exchange.order(id);
  EXPECT_EQ(o["status"], "canceled");
  EXPECT_EQ(o["reason"], "Order expired");
  // Cancelling keeps what was already filled.
  EXPECT_EQ(o["vol_exec"], "1");
  EXPECT_THROW(exchange.fill(id), ValueError);
  EXPECT_THROW(exchange.cancel("OXXXXX-XXXXX-XXXXXX"), ValueError);

  std::string full = place({{"pair", "XBTUSD"}, {"type", "sell"}, {"ordertype", "limit"}, {"volume", "2"}, {"price", "61000"}});
  exchange.fill(full);
  EXPECT_EQ(exchange.order(full)["status"], "closed");
}

TEST_F(ExchangeTest, CancelsByIdClientIdOrTagAndListsOpenAndClosedOrders) {
  kraken::Fields limit = {{"pair", "XBTUSD"}, {"type", "buy"}, {"ordertype", "limit"}, {"volume", "0.01"}, {"price", "50000"}};
  auto plus = [&](kraken::Fields extra) {
    kraken::Fields f = limit;
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
  };
  std::string a = place(plus({{"userref", "7"}}));
  std::string b = place(plus({{"userref", "7"}}));
  std::string c = place(plus({{"cl_ord_id", "mine"}}));
  std::string d = place(limit);
  EXPECT_EQ(call("OpenOrders", {{"userref", "7"}})["result"]["open"].size(), 2u);
  EXPECT_EQ(call("OpenOrders", {{"cl_ord_id", "mine"}})["result"]["open"].size(), 1u);
  EXPECT_EQ(call("OpenOrders")["result"]["open"].size(), 4u);

  // A txid that is no order id is also matched against userref and cl_ord_id, so one call can
  // cancel several orders: here a and b.
  EXPECT_EQ(call("CancelOrder", {{"txid", "7"}})["result"]["count"], 2);
  EXPECT_EQ(call("CancelOrder", {{"txid", "mine"}})["result"]["count"], 1);
  EXPECT_EQ(call("CancelOrder", {{"txid", d}})["result"]["count"], 1);
  // An order that has already ended counts as unknown to CancelOrder, though QueryOrders still
  // finds it.
  EXPECT_EQ(error(call("CancelOrder", {{"txid", d}})), "EOrder:Unknown order");
  Json closed = call("ClosedOrders")["result"];
  EXPECT_EQ(closed["count"], 4);
  EXPECT_EQ(closed["closed"][c]["cl_ord_id"], "mine");
  EXPECT_EQ(call("ClosedOrders", {{"cl_ord_id", "mine"}})["result"]["closed"].size(), 1u);
  EXPECT_EQ(call("QueryOrders", {{"txid", a + "," + b}})["result"].size(), 2u);
  // One unknown id fails the whole query; the known order is not returned alone.
  EXPECT_EQ(error(call("QueryOrders", {{"txid", a + ",OXXXXX-XXXXX-XXXXXX"}})), "EOrder:Invalid order");

  // Another account sees none of them.
  exchange.add_key({"OTHER", SECRET, ALL_PERMISSIONS, "second"});
  EXPECT_TRUE(call("OpenOrders", {}, "OTHER")["result"]["open"].empty());
  EXPECT_EQ(error(call("QueryOrders", {{"txid", a}}, "OTHER")), "EOrder:Invalid order");
}

TEST_F(ExchangeTest, ServesCandlesTickerTimeAndPairRules) {
  Candles series;
  // Candles start 900 seconds apart, matching the 15 minute interval, at 0 up to 900 * 799.
  for (int i = 0; i < 800; ++i) series.push_back({900 * i, 100, 101, 99, 100.5, 2});
  exchange.set_candles("XBTUSD", 15, series);
  auto pub = [&](const std::string& name, const std::string& query) {
    return Json::parse(exchange.handle("GET", "/0/public/" + name, query, "", "", "").body);
  };
  Json r = pub("OHLC", "pair=XBTUSD&interval=15")["result"];
  // Only the newest 720 of the 800 are served, so the first row is number 80. ASSERT, because the
  // next lines index into the rows.
  ASSERT_EQ(r["XXBTZUSD"].size(), 720u);
  EXPECT_EQ(r["XXBTZUSD"][0][0], 900 * 80);
  EXPECT_EQ(r["XXBTZUSD"][0][1], "100");
  // "last" names the candle before the newest one, 798 and not 799.
  EXPECT_EQ(r["last"], 900 * 798);
  r = pub("OHLC", "pair=XBTUSD&interval=15&since=" + std::to_string(900 * 797))["result"];
  // since is exclusive: after 797 come 798 and 799.
  EXPECT_EQ(r["XXBTZUSD"].size(), 2u);
  EXPECT_EQ(error(pub("OHLC", "pair=XBTUSD&interval=7")), "EGeneral:Invalid arguments:interval");
  EXPECT_EQ(error(pub("OHLC", "pair=BTC%2FUSD&interval=15")), "EQuery:Unknown asset pair");

  EXPECT_EQ(pub("Ticker", "pair=XBTUSD")["result"]["XXBTZUSD"]["b"][0], "59999");
  // Compares the whole text, which also shows that an error reply has no "result".
  EXPECT_EQ(pub("Ticker", "pair=DOGEUSD").dump(), R"({"error":["EService:Unavailable"]})");
  EXPECT_EQ(pub("Time", "")["result"]["unixtime"], 1'700'000'000);
  EXPECT_EQ(pub("Time", "")["result"]["rfc1123"], "Tue, 14 Nov 23 22:13:20 +0000");
  EXPECT_EQ(pub("AssetPairs", "pair=DOGEUSD")["result"]["XDGUSD"]["pair_decimals"], 7);
  EXPECT_EQ(pub("AssetPairs", "")["result"].size(), 10u);
  // Calls handle directly because the HTTP status is what counts here, and pub gives only the
  // parsed body.
  EXPECT_EQ(exchange.handle("GET", "/0/public/Depth", "", "", "", "").status, 404);
}

}  // namespace
}  // namespace qm::test_exchange
