// The developer smoke test against the test exchange: three trial orders with the smoke
// tag, nothing placed; and a refusal to run when its orders would not be trials.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/live/dev_commands.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"

namespace qm {
namespace {

using ::testing::HasSubstr;

// Runs smoke() with a real KrakenSpot client against a test exchange served locally, then checks
// the result from three sides. The return value and the printed text tell what smoke() reported,
// server.requests() tells what went over the wire, and exchange.order_ids() tells whether an order
// was placed. SetUp gives the exchange the same key pair as the client, a balance and a price,
// which the expected text repeats.
const std::string KEY = "QMSMOKEKEY0123456789";
const std::string SECRET = "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";

struct SmokeTest : ::testing::Test {
  FakeClock clock;
  test_exchange::TestExchange exchange{&clock};
  test_exchange::TestExchangeServer server{exchange};
  std::unique_ptr<KrakenSpot> client;
  void SetUp() override {
    exchange.add_key({KEY, SECRET});
    exchange.set_balance("main", "ZUSD", 250.5);
    exchange.set_price("BTC/USD", 60000, 59999.9, 60000.1);
    KrakenOptions o;
    o.key = KEY;
    o.secret = SECRET;
    o.base_url = server.url();
    o.clock = &clock;
    client = std::make_unique<KrakenSpot>(o);
  }
  // The body is cut at "&nonce=", so the checks see just the fields before it; a body without that
  // field is kept whole.
  std::vector<std::string> add_orders() {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == "/0/private/AddOrder") out.push_back(r.body.substr(0, r.body.find("&nonce=")));
    return out;
  }
};

TEST_F(SmokeTest, SendsThreeTrialOrdersAndPlacesNothing) {
  std::ostringstream out;
  EXPECT_TRUE(smoke("BTC/USD", client.get(), out));
  std::string s = out.str();
  EXPECT_THAT(s, HasSubstr("balance OK — USD 250.50, 1 assets\n"));
  EXPECT_THAT(s, HasSubstr("BTC/USD last 60000.0  ordermin 0.0001  costmin 0.5  lot_decimals 8  pair_decimals 1\n"));
  EXPECT_THAT(s, HasSubstr("OK   validate entry    → "));
  // The limit of 30000.0 is half the last price of 60000, and 0.000101 is 1% above ordermin
  // 0.0001. The order's cost, 3.03, clears costmin 0.5.
  EXPECT_THAT(s, HasSubstr("SENT limit post buy 0.000101 BTC/USD @ 30000.0 [entry] VALIDATED-1"));
  EXPECT_THAT(s, HasSubstr("OK   validate protect  → "));
  EXPECT_THAT(s, HasSubstr("OK   validate exit     → "));
  EXPECT_THAT(s, HasSubstr("smoke passed — nothing was placed\n"));
  auto sent = add_orders();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& b : sent) {
    EXPECT_THAT(b, HasSubstr("userref=4851999"));
    EXPECT_THAT(b, HasSubstr("validate=true"));
  }
  EXPECT_TRUE(exchange.order_ids().empty());
}

TEST_F(SmokeTest, RefusesWhenItsOrdersWouldNotBeTrials) {
  std::ostringstream out;
  // This maker replaces the default one and passes false as the broker's fourth argument, which
  // smoke() has to notice before it sends an order.
  SmokeBrokerMaker real = [](const Json& cfg, KrakenSpot& c) {
    return std::make_unique<KrakenSpotBroker>(cfg, 0.0, c, false, USERREF_SMOKE);
  };
  EXPECT_FALSE(smoke("BTC/USD", client.get(), out, real));
  EXPECT_THAT(out.str(), HasSubstr("smoke refused: its orders would not be trials"));
  EXPECT_TRUE(add_orders().empty());
  EXPECT_TRUE(exchange.order_ids().empty());
}

}  // namespace
}  // namespace qm
