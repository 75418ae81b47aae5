// The test exchange's HTTP side: where it listens, its control routes and the faults it
// injects, driven the way a test that runs the program would drive it.
#include "engine/tools/test_exchange/server.h"

#include <gtest/gtest.h>

namespace qm::test_exchange {
namespace {

// Member order matters: the server needs the exchange and the client needs the server's port.
// Destruction runs in reverse, so the server has stopped before the exchange goes away.
class ServerTest : public ::testing::Test {
 protected:
  // A request without an answer records a failure and returns null JSON, so the test goes on
  // instead of dereferencing an empty result.
  Json post(const std::string& route, const std::string& body, int expect = 200) {
    auto res = http.Post(route, body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return Json();
    EXPECT_EQ(res->status, expect) << route << " " << res->body;
    return Json::parse(res->body);
  }
  Json get(const std::string& route) {
    auto res = http.Get(route);
    EXPECT_TRUE(res);
    return res ? Json::parse(res->body) : Json();
  }

  TestExchange exchange;
  TestExchangeServer server{exchange};
  httplib::Client http{"127.0.0.1", server.port()};
};

TEST_F(ServerTest, ListensOnlyOn127001) {
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()));
  httplib::Client elsewhere("127.0.0.2", server.port());
  elsewhere.set_connection_timeout(1);
  EXPECT_FALSE(elsewhere.Get("/0/public/Time"));
}

TEST_F(ServerTest, ControlRoutesSetUpTheMarketAndShowWhatHappened) {
  post("/control/key", R"({"key":"K","secret":"c2VjcmV0","permissions":["funds"],"account":"acct"})");
  post("/control/balance", R"({"account":"acct","asset":"ZUSD","amount":250.5})");
  post("/control/price", R"({"pair":"ETH/USD","last":3000,"bid":2999.5,"ask":3000.5})");
  post("/control/candles", R"({"pair":"ETHUSD","interval":60,"candles":[[3600,1,2,0.5,1.5,10],[7200,1.5,2,1,1.8,4]]})");
  post("/control/pair_rules", R"({"pair":"ETHUSD","rules":{"costmin":null}})");
  EXPECT_EQ(exchange.balance("acct", "ZUSD"), 250.5);

  auto ticker = http.Get("/0/public/Ticker?pair=ETHUSD");
  ASSERT_TRUE(ticker);
  EXPECT_EQ(Json::parse(ticker->body)["result"]["XETHZUSD"]["a"][0], "3000.5");
  auto ohlc = http.Get("/0/public/OHLC?pair=ETHUSD&interval=60");
  ASSERT_TRUE(ohlc);
  // Row 1 is the candle opened at 7200, and place 4 its close, posted as 1.8.
  EXPECT_EQ(Json::parse(ohlc->body)["result"]["XETHZUSD"][1][4], "1.8");
  auto rules = http.Get("/0/public/AssetPairs?pair=ETHUSD");
  // The null posted for costmin takes the field out of the answer altogether.
  EXPECT_FALSE(Json::parse(rules->body)["result"]["XETHZUSD"].contains("costmin"));

  Json log = get("/control/requests");
  // Ticker, OHLC and AssetPairs; the control posts before them leave no entries.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/0/public/Ticker");
  EXPECT_EQ(log[0]["query"], "pair=ETHUSD");
  http.Delete("/control/requests");
  EXPECT_TRUE(get("/control/requests").empty());
  EXPECT_TRUE(get("/control/orders").empty());

  EXPECT_EQ(post("/control/price", R"({"pair":"EUR/USD","last":1})", 400)["error"], "unknown pair EUR/USD");
  EXPECT_EQ(post("/control/fill", R"({"txid":"OXXXXX"})", 400)["error"], "no open order OXXXXX");
  EXPECT_EQ(post("/control/nothing", "{}", 404)["error"], "no control route /control/nothing");
  post("/control/price", "not json", 400);
}

// Three faults queue on one path: calls one and two get 503, the third the error list, the fourth
// a dropped connection, and the fifth finds the queue empty and is served.
TEST_F(ServerTest, InjectsFaultsIntoTheNextCallsOfAPath) {
  post("/control/fault", R"({"path":"/0/public/Time","count":2,"status":503})");
  post("/control/fault", R"({"path":"/0/public/Time","error":["EAPI:Rate limit exceeded"]})");
  post("/control/fault", R"({"path":"/0/public/Time","drop":"before"})");
  auto a = http.Get("/0/public/Time");
  auto b = http.Get("/0/public/Time");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(b->status, 503);
  auto c = http.Get("/0/public/Time");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, R"({"error":["EAPI:Rate limit exceeded"]})");
  auto d = http.Get("/0/public/Time");
  EXPECT_FALSE(d);
  // A read error, not a connection error: the request went out and no answer came back.
  EXPECT_EQ(d.error(), httplib::Error::Read);
  auto e = http.Get("/0/public/Time");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 200);
  Json log = get("/control/requests");
  // The dropped call is included, because logging happens before the drop.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["fault"], "HTTP 503");
  EXPECT_EQ(log[3]["fault"], "drop");
  EXPECT_EQ(log[4]["fault"], "");

  // Cleared before any call uses it, so the next request succeeds.
  post("/control/fault", R"({"path":"/0/public/Time","status":502})");
  http.Delete("/control/faults");
  EXPECT_EQ(http.Get("/0/public/Time")->status, 200);
  post("/control/fault", R"({"path":"/0/public/Time","drop":"sideways"})", 400);
}

// The 30 s delay against the 10 s limit shows that stop() cut it short. Waiting for the log entry
// ensures the handler has already taken the fault when stop() is called.
TEST_F(ServerTest, StoppingEndsAnInjectedDelayEarly) {
  server.add_fault({.path = "/0/public/Time", .delay_s = 30});
  std::thread caller([&] { http.Get("/0/public/Time"); });
  while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto start = std::chrono::steady_clock::now();
  server.stop();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qm::test_exchange
