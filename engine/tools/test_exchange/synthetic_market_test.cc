// The made-up market as the engine meets it: the OHLC window ends with the candle forming
// at the clock's time, and as the clock moves on each walk goes on with the candles a
// longer walk of the same seed makes, with the price at the newest close; over HTTP, with
// callers at once and the clock moved through its control route.
#include "engine/tools/test_exchange/synthetic_market.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "common/text/number_text.h"
#include "engine/core/synthetic.h"
#include "engine/tools/test_exchange/server.h"
#include "engine/tools/test_exchange/shifted_clock.h"

namespace qm::test_exchange {
namespace {

constexpr double START = 1'700'000'123.0;  // not on a candle boundary

// The exchange's OHLC rows of a pair as candles (open time and close), and its `last`.
struct Window {
  std::vector<std::pair<int64_t, double>> rows;
  int64_t last = 0;
};

Window ohlc(TestExchange& exchange, const std::string& altname, const std::string& key, int minutes) {
  Answer a = exchange.handle("GET", "/0/public/OHLC", "pair=" + altname + "&interval=" + std::to_string(minutes), "", "", "");
  Json r = Json::parse(a.body)["result"];
  Window w;
  for (const Json& row : r[key]) w.rows.emplace_back(row[0].get<int64_t>(), *text::parse_double(row[4].get<std::string>()));
  w.last = r["last"].get<int64_t>();
  return w;
}

// What one walk of `n` candles ending with the one forming at `now` holds, as OHLC rows.
std::vector<std::pair<int64_t, double>> longer_walk(size_t place, int minutes, double now, int64_t n) {
  SyntheticOptions o = SyntheticMarket::options(place, minutes);
  o.n = n;
  FakeClock at(now + minutes * 60);  // the forming candle ends after now
  std::vector<std::pair<int64_t, double>> out;
  for (const Candle& c : synthetic(at, o)) out.emplace_back(c.t, c.c);
  return out;
}

TEST(SyntheticMarket, GoesOnClosingCandlesAsTheClockMoves) {
  FakeClock wall(START);
  ShiftedClock market_clock(wall, -3600);  // the market's time an hour behind, as a test sets it
  TestExchange exchange(&market_clock);
  SyntheticMarket market(exchange, market_clock);
  const double t0 = START - 3600;
  const int64_t forming = static_cast<int64_t>(t0) / 900 * 900;

  Window w = ohlc(exchange, "XBTUSD", "XXBTZUSD", 15);
  ASSERT_EQ(w.rows.size(), 720u);
  EXPECT_EQ(w.rows.back().first, forming);
  EXPECT_EQ(w.last, forming - 900);
  auto whole = longer_walk(0, 15, t0, SyntheticMarket::WINDOW);
  EXPECT_EQ(w.rows, std::vector(whole.end() - 720, whole.end()));
  // Another pair and size have walks of their own.
  Window eth = ohlc(exchange, "ETHUSD", "XETHZUSD", 240);
  auto eth_walk = longer_walk(1, 240, t0, SyntheticMarket::WINDOW);
  EXPECT_EQ(eth.rows, std::vector(eth_walk.end() - 720, eth_walk.end()));

  // Nothing new inside the same candle; then one, then three at once after a gap.
  wall.advance(899 - (t0 - static_cast<double>(forming)));
  market.catch_up();
  EXPECT_EQ(ohlc(exchange, "XBTUSD", "XXBTZUSD", 15).rows.back().first, forming);
  for (int64_t more : {1, 3}) {
    market_clock.advance(static_cast<double>(more) * 900);
    market.catch_up();
    const double now = market_clock.now();
    w = ohlc(exchange, "XBTUSD", "XXBTZUSD", 15);
    whole = longer_walk(0, 15, now, SyntheticMarket::WINDOW + (more == 1 ? 1 : 4));
    ASSERT_EQ(w.rows.back().first, static_cast<int64_t>(now) / 900 * 900);
    EXPECT_EQ(w.rows, std::vector(whole.end() - 720, whole.end())) << more;
    Json ticker = Json::parse(exchange.handle("GET", "/0/public/Ticker", "pair=XBTUSD", "", "", "").body);
    EXPECT_EQ(*text::parse_double(ticker["result"]["XXBTZUSD"]["c"][0].get<std::string>()), w.rows.back().second);
  }
}

TEST(SyntheticMarket, CallersAtOnceWhileTheClockMovesSeeOneUnbrokenSeries) {
  FakeClock wall(START);
  ShiftedClock market_clock(wall, -86400);
  TestExchange exchange(&market_clock);
  SyntheticMarket market(exchange, market_clock);
  TestExchangeServer::Options options;
  options.market = &market;
  options.clock = &market_clock;
  TestExchangeServer server(exchange, options);
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      httplib::Client http("127.0.0.1", server.port());
      http.set_read_timeout(120, 0);  // a slow (sanitized, loaded) machine is no failure here
      for (int k = 0; k < 30; ++k) EXPECT_TRUE(http.Get("/0/public/OHLC?pair=XBTUSD&interval=15"));
    });
  httplib::Client http("127.0.0.1", server.port());
  http.set_read_timeout(120, 0);
  for (int k = 0; k < 10; ++k) {
    auto res = http.Post("/control/clock", R"({"advance":900})", "application/json");
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->status, 200) << res->body;
    }
  }
  for (auto& t : callers) t.join();
  Window w = ohlc(exchange, "XBTUSD", "XXBTZUSD", 15);
  auto whole = longer_walk(0, 15, market_clock.now(), SyntheticMarket::WINDOW + 10);
  EXPECT_EQ(w.rows, std::vector(whole.end() - 720, whole.end()));
  EXPECT_EQ(http.Post("/control/clock", "{}", "application/json")->status, 400);

  TestExchangeServer plain(exchange);  // no made-up market: no clock to move
  httplib::Client other("127.0.0.1", plain.port());
  EXPECT_EQ(other.Post("/control/clock", R"({"advance":900})", "application/json")->status, 404);
}

}  // namespace
}  // namespace qm::test_exchange
