// The one-shot key check against the test exchange: one attempt per call, a 10-second
// time-out, the order-permission refusal, and saving a key only when the exchange takes it.
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "engine/service/api_error.h"
#include "engine/service/exchange/credentials.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"

namespace qm {
namespace {

using test_exchange::Fault;

const std::string KEY = "QMKEYCHECK0123456789";
const std::string SECRET = "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";

// One fake clock serves both the exchange and the client options, so any wait shows up in
// clock.slept() and costs no real time. The server refers to the exchange and therefore has to be
// declared after it: members are destroyed in reverse order, so the server goes first.
struct KeyCheckTest : ::testing::Test {
  FakeClock clock;
  test_exchange::TestExchange exchange{&clock};
  test_exchange::TestExchangeServer server{exchange};
  testing::TempDir tmp;

  KrakenOptions base() {
    KrakenOptions o;
    o.base_url = server.url();
    o.clock = &clock;
    return o;
  }
  // The lookup answers HOME with the temporary directory and every other name with nothing, so a
  // key set in the real environment cannot change the result. The lambda holds its own copy of the
  // path because it outlives this function.
  KeyEnv env() {
    KeyEnv e;
    e.developer = false;
    std::string home = tmp.path().string();
    e.var = [home](const std::string& n) -> std::optional<std::string> {
      if (n == "HOME") return home;
      return std::nullopt;
    };
    return e;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
};

TEST_F(KeyCheckTest, OneShotClientHasATenSecondTimeOutAndNeverRetries) {
  KrakenOptions o = verify_options(KEY, SECRET, base());
  EXPECT_EQ(o.timeout, 10.0);
  EXPECT_TRUE(o.one_shot);
  EXPECT_EQ(o.base_url, server.url());

  exchange.add_key({KEY, SECRET});
  exchange.set_balance("main", "ZUSD", 150.0);
  // Both faults are ones an ordinary client would retry. Each lasts for one request, so a second
  // attempt would succeed and no error would be thrown.
  for (Fault f : {Fault{"/0/private/Balance", 1, 0, Fault::Drop::none, 503},
                  Fault{"/0/private/Balance", 1, 0, Fault::Drop::none, 0, {"EAPI:Rate limit exceeded"}}}) {
    server.clear_requests();
    server.add_fault(f);
    EXPECT_THROW(verify(KEY, SECRET, base()), KrakenError);
    EXPECT_EQ(paths(), std::vector<std::string>{"/0/private/Balance"});
  }
  EXPECT_EQ(clock.slept(), 0.0);  // no back-off, no second attempt
  server.clear_requests();
  Balances b = verify(KEY, SECRET, base());
  EXPECT_EQ(b, (Balances{{"ZUSD", 150.0}}));
  // A good key takes two calls: the balance alone does not show that the key may read orders, so
  // the open orders are asked for as well.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/0/private/Balance", "/0/private/OpenOrders"}));
  // All open orders, no tag.
  EXPECT_EQ(server.requests()[1].body.find("userref"), std::string::npos);
}

TEST_F(KeyCheckTest, AKeyThatCannotReadOrdersIsRejectedAndNothingIsWritten) {
  // The permissions leave out reading orders, so the balance call passes and the refusal comes
  // from the second call.
  exchange.add_key({KEY, SECRET, {"funds", "trade", "cancel"}});
  KrakenOptions b = base();
  KeyCheck check = [&](const std::string& k, const std::string& s) { return verify(k, s, b); };
  try {
    save_credentials(KEY, SECRET, check, env());
    FAIL() << "saved";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(std::string(e.what()),
              "Kraken rejected the key: the key can't read orders — turn on Query (under Funds permissions), "
              "Query open orders & trades, Query closed orders & trades, Create & modify orders, Cancel & close "
              "orders  (it needs Query (under Funds permissions), Query open orders & trades, Query closed orders "
              "& trades, Create & modify orders, Cancel & close orders)");
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".quillmoor" / "credentials.json"));

  // An unknown key passes the exchange's own text through.
  try {
    save_credentials("OTHERKEY", SECRET, check, env());
    FAIL() << "saved";
  } catch (const ApiError& e) {
    // Finding the text at position 0 makes this a prefix check; the list of permissions that
    // follows is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Kraken rejected the key: EAPI:Invalid key  (it needs ", 0), 0u) << e.what();
  }
}

TEST_F(KeyCheckTest, AGoodKeyIsSavedWithItsDollarBalance) {
  exchange.add_key({KEY, SECRET});
  exchange.set_balance("main", "USD", 7.0);
  // Two dollar entries are held, and the reply has to report ZUSD alone: adding USD would give
  // about 1007 instead of 1000.
  exchange.set_balance("main", "ZUSD", 1000.005);
  KrakenOptions b = base();
  Json reply = save_credentials(KEY, SECRET, [&](const std::string& k, const std::string& s) { return verify(k, s, b); },
                                env());
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["usd_balance"], 1000.0);  // 1000.005 lies just under the tie in binary
  // The mask keeps the first four and the last four characters of the key.
  EXPECT_EQ(reply["key_masked"], "QMKE…6789");
  EXPECT_EQ(load_credentials(env()), (KeyPair{KEY, SECRET}));
}

}  // namespace
}  // namespace qm
