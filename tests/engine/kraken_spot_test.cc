// The exchange client against the test exchange on 127.0.0.1: request texts, nonces,
// spacing, every retry path, the error texts, answer checks, TLS and the secrecy of
// keys. Sleeps go through a FakeClock, so nothing waits for real time except the one
// time-out case.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <memory>

#include <gtest/gtest.h>

#include "common/log.h"
#include "engine/service/exchange/kraken.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "engine/tools/test_exchange/test_cert.h"

namespace qm {
namespace {

using test_exchange::Fault;
using test_exchange::TestExchange;
using test_exchange::TestExchangeServer;

const std::string KEY = "QMTESTKEY0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";
// 64 bytes of "s", base64.
const std::string SECRET =
    "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";

// Each test gets its own exchange, server and clock. The server refers to the exchange and the
// exchange to the clock, so the declaration order below matters: each must be built before, and
// destroyed after, what uses it.
class KrakenSpotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange.add_key({KEY, SECRET});
    // The arguments are the last price, the bid and the ask, in that order.
    exchange.set_price("BTC/USD", 65000, 64999.9, 65000.1);
  }

  // A key or secret given in the options is kept and a missing one filled in, so a test can
  // replace just one of them. The address and the clock are overwritten in any case; a test that
  // needs another clock has to build its KrakenSpot itself.
  std::unique_ptr<KrakenSpot> client(KrakenOptions o = {}) {
    if (!o.key) o.key = KEY;
    if (!o.secret) o.secret = SECRET;
    o.base_url = server.url();
    o.clock = &clock;
    return std::make_unique<KrakenSpot>(o);
  }

  // The bodies of the calls of a path that reached the exchange.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == path) out.push_back(r.body);
    return out;
  }

  // The start time is also where nonces begin: this many seconds is 1'700'000'000'000 in
  // milliseconds.
  FakeClock clock{1'700'000'000.0};
  TestExchange exchange{&clock};
  TestExchangeServer server{exchange};
  LogCapture log;

  // What the client logged as "quillmoor.kraken" since the last look.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& r : log.records())
      if (r.logger == "quillmoor.kraken" && r.level == LogLevel::Warning) out.push_back(r.message);
    // The capture keeps every record, so those already returned are cut from the front. With 2
    // seen and 5 logged, the last 3 are returned and seen becomes 5. The min keeps the cut inside
    // the vector if fewer records are held than were seen.
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(seen, out.size())));
    seen += out.size();
    return out;
  }
  size_t seen = 0;
};

// Turns the outcome of a call into text so that it can be compared with a table entry. Only
// KrakenError and types derived from it are caught; any other exception leaves the function and
// fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const KrakenError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(KrakenSpotTest, AddOrderSendsItsFieldsInOrderWithTheirNumberTexts) {
  struct Case {
    OrderRequest order;
    std::string body;  // before "&nonce=..."
  };
  // The rows pin down these rules: volume is rounded to 8 decimals (0.000012345678 becomes
  // 0.00001235) while the price keeps its ninth (0.000001234); the post flag goes out with limit
  // orders and is dropped for market and stop-loss ones; without fee_in_quote and post_only the
  // oflags field is left out altogether; and reserved characters are form-encoded, a space as a
  // plus sign.
  const Case cases[] = {
      {{.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 60000.0, .post_only = true, .userref = 4851001},
       "pair=XBTUSD&type=buy&ordertype=limit&volume=0.5&price=60000&oflags=post%2Cfciq&userref=4851001"},
      {{.pair = "BTC/USD", .side = "sell", .volume = 2.0, .ordertype = "market", .post_only = true},
       "pair=XBTUSD&type=sell&ordertype=market&volume=2&oflags=fciq"},
      {{.pair = "BTC/USD", .side = "sell", .volume = 0.000012345678, .ordertype = "stop-loss", .price = 0.000001234,
        .post_only = true},
       "pair=XBTUSD&type=sell&ordertype=stop-loss&volume=0.00001235&price=0.000001234&oflags=fciq"},
      {{.pair = "ETH/USD", .side = "buy", .volume = 0.1, .price = 3000.0, .fee_in_quote = false},
       "pair=ETHUSD&type=buy&ordertype=limit&volume=0.1&price=3000"},
      {{.pair = "DOGE/USD", .side = "buy", .volume = 100, .price = 0.1, .validate = true, .cl_ord_id = "grid 1/2"},
       "pair=DOGEUSD&type=buy&ordertype=limit&volume=100&price=0.1&oflags=fciq&cl_ord_id=grid+1%2F2&validate=true"},
  };
  // With no minimum gap the five orders go out without any spacing between them.
  auto c = client({.min_gap_s = 0});
  for (const auto& k : cases) {
    server.clear_requests();
    try {
      c->add_order(k.order);
    } catch (const KrakenError&) {
      // Some of these the exchange refuses (too many decimals, a bad cl_ord_id); only
      // the text that was sent matters here.
    }
    auto sent = bodies("/0/private/AddOrder");
    ASSERT_EQ(sent.size(), 1u);
    // The nonce is appended last, and last_nonce() still holds the one of this order because
    // nothing was sent since.
    EXPECT_EQ(sent[0], k.body + "&nonce=" + std::to_string(c->last_nonce()));
  }
}

TEST_F(KrakenSpotTest, AddOrderAnswersTheResultAndQueryOrdersTheFieldsTheBrokerReads) {
  auto c = client();
  Json trial = c->add_order({.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 60000.0, .validate = true});
  EXPECT_FALSE(trial.contains("txid"));
  EXPECT_EQ(trial["descr"]["order"], "buy 0.50000000 XBTUSD @ limit 60000.0");
  // A validated order is described but not placed: it gets no txid and the exchange holds nothing
  // afterwards.
  EXPECT_TRUE(exchange.order_ids().empty());

  Json placed = c->add_order({.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 60000.0, .post_only = true,
                              .userref = 4851001});
  std::string txid = placed["txid"][0];
  exchange.set_price("BTC/USD", 59990, 59990, 59995, 0.2);  // crosses; 0.2 of 0.5 fills
  ExchangeOrders got = c->query_orders({txid});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, txid);
  const ExchangeOrder& o = got[0].second;
  EXPECT_EQ(o.status, "open");
  EXPECT_DOUBLE_EQ(o.vol_exec, 0.2);
  // The fill happens at the order's own limit and not at the lower ask: 0.2 × 60000 = 12000, and
  // the fee of 30 is 0.25 percent of that.
  EXPECT_DOUBLE_EQ(o.cost, 12000);
  EXPECT_DOUBLE_EQ(o.price, 60000);
  EXPECT_DOUBLE_EQ(o.fee, 30);
  EXPECT_EQ(o.userref, 4851001);
  EXPECT_EQ(o.descr_order, "buy 0.50000000 XBTUSD @ limit 60000.0");

  ExchangeOrders open = c->open_orders_all(4851001);
  ASSERT_EQ(open.size(), 1u);
  // The order exists but carries another userref, so the empty answer shows that the filter is
  // applied.
  EXPECT_TRUE(c->open_orders_all(4851999).empty());
  c->cancel_order(txid);
  EXPECT_EQ(error_of([&] { c->cancel_order(txid); }), "EOrder:Unknown order");
  ExchangeOrders closed = c->closed_orders();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].second.status, "canceled");
  EXPECT_EQ(closed[0].second.reason, "User requested");
  // Cancelling ends the rest of the order and keeps what was filled before, so a canceled order
  // can still have a volume that counts.
  EXPECT_DOUBLE_EQ(closed[0].second.vol_exec, 0.2);
}

TEST_F(KrakenSpotTest, ClientOrderIdsFindOpenAndClosedOrders) {
  auto c = client();
  c->add_order({.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 60000.0, .cl_ord_id = "entry-42"});
  c->add_order({.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 59000.0, .cl_ord_id = "entry-43"});
  ExchangeOrders one = c->open_orders_all(std::nullopt, "entry-42");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].second.cl_ord_id, "entry-42");
  // With no userref given, the field is absent from the body rather than sent empty.
  EXPECT_EQ(bodies("/0/private/OpenOrders").back(), "cl_ord_id=entry-42&nonce=" + std::to_string(c->last_nonce()));
  c->cancel_order(one[0].first);
  ExchangeOrders ended = c->closed_orders(std::nullopt, "entry-42");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].first, one[0].first);
  // The second order is still open, so asking for it among the closed ones finds nothing.
  EXPECT_TRUE(c->closed_orders(std::nullopt, "entry-43").empty());
}

TEST_F(KrakenSpotTest, NoncesRiseAndALaterClientWithTheSameKeyDoesNotLockOutTheFirst) {
  auto first = client({.min_gap_s = 0});
  first->balance();
  int64_t n1 = first->last_nonce();
  EXPECT_EQ(n1, 1'700'000'000'000);  // the time in milliseconds
  first->balance();                  // same millisecond: one more
  EXPECT_EQ(first->last_nonce(), n1 + 1);
  EXPECT_EQ(bodies("/0/private/Balance").back(), "nonce=" + std::to_string(n1 + 1));

  // A second client made an hour later (a key check, a restarted engine) takes nonces
  // from the clock. The first one must keep working afterwards.
  clock.advance(3600);
  auto second = client({.min_gap_s = 0});
  second->balance();
  EXPECT_GT(second->last_nonce(), n1 + 1);
  // The first client has to go back to the clock here. Its own last nonce plus one would be
  // 1'700'000'000'002, far below the 1'700'003'600'000 the second client has just used, and the
  // exchange would refuse it.
  clock.advance(0.005);
  EXPECT_NO_THROW(first->balance());
  EXPECT_GT(first->last_nonce(), second->last_nonce());
}

// A clock whose sleeps let something else happen half-way through them.
class BusyClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  std::function<void()> meanwhile;
  void sleep(double seconds) override {
    FakeClock::sleep(seconds / 2);
    // The callback is taken out before it runs, so it runs once, and a sleep it causes on this
    // same clock cannot start it again.
    if (auto run = std::exchange(meanwhile, nullptr)) run();
    FakeClock::sleep(seconds / 2);
  }
};

TEST_F(KrakenSpotTest, AThrottledCallTakesItsNonceAfterItsWaitSoAnotherClientCannotPassIt) {
  // Two clients of one key on one clock: the second (a key check, the smoke test) sends
  // while the first waits out its spacing. Every first attempt that reaches the exchange
  // must carry a nonce above every nonce sent before it.
  BusyClock shared(1'700'000'000.0);
  KrakenOptions o;
  o.key = KEY;
  o.secret = SECRET;
  o.base_url = server.url();
  o.clock = &shared;
  KrakenSpot bot(o), check(o);
  bot.balance();
  // The balance call above has started the spacing of bot, so its next call must wait 1.1 seconds
  // and the other client sends in the middle of that. A nonce taken before the wait would then be
  // the lower of the two and arrive last.
  shared.meanwhile = [&] { check.balance(); };
  EXPECT_NO_THROW(bot.add_order({.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 60000.0}));
  EXPECT_FALSE(shared.meanwhile);  // the other client did send during the wait
  std::vector<int64_t> nonces;
  for (const auto& r : server.requests()) {
    auto at = r.body.find("nonce=");
    ASSERT_NE(at, std::string::npos) << r.path;
    // The offset 6 skips the text "nonce=", and stoll stops at the first character that is not a
    // digit, so it does not matter whether fields follow.
    nonces.push_back(std::stoll(r.body.substr(at + 6)));
  }
  ASSERT_EQ(nonces.size(), 3u);
  EXPECT_LT(nonces[0], nonces[1]);
  EXPECT_LT(nonces[1], nonces[2]);
  EXPECT_EQ(server.requests()[2].path, "/0/private/AddOrder");
  EXPECT_EQ(exchange.order_ids().size(), 1u);
}

TEST_F(KrakenSpotTest, SpacesTheStartsOfRequests) {
  auto c = client();
  c->server_time();
  EXPECT_EQ(clock.slept(), 0.0);
  c->server_time();
  c->ticker("BTC/USD");
  // The first call goes out at once and the next two wait 1.1 seconds each, 2.2 in all. The
  // spacing holds across different paths.
  EXPECT_NEAR(clock.slept(), 2.2, 1e-9);
  clock.advance(5);
  c->server_time();
  EXPECT_NEAR(clock.slept(), 2.2, 1e-9);
  clock.advance(0.5);
  c->server_time();
  // Only the remainder is waited for: 0.5 of the 1.1 seconds have passed, so 0.6 is added to 2.2.
  EXPECT_NEAR(clock.slept(), 2.8, 1e-9);
}

TEST_F(KrakenSpotTest, RetriesWhatIsWorthRetryingWithBackOff) {
  const std::string T = "/0/public/Time";
  struct Case {
    const char* name;
    Fault fault;
    bool one_shot;
    std::string error;  // empty: the call succeeds
    std::vector<std::string> warnings;
  };
  // A status of 0 sets no HTTP failure; such a fault shows itself through its error texts or
  // through the dropped connection.
  auto f = [&](int count, int status, std::vector<std::string> errors, Fault::Drop drop = Fault::Drop::none) {
    Fault x;
    x.path = T;
    x.count = count;
    x.status = status;
    x.errors = std::move(errors);
    x.drop = drop;
    return x;
  };
  const std::string net = "connection closed or timed out while reading the answer";
  // A call makes at most five attempts, so a fault with a count of 5 uses them all up and gives
  // four warnings and then the error. A count of 2 leaves the third attempt to succeed after two
  // warnings. The failures that are not worth retrying give an error and no warning.
  const Case cases[] = {
      {"503 twice", f(2, 503, {}), false, "",
       {"kraken /0/public/Time HTTP 503 — retry in 2s", "kraken /0/public/Time HTTP 503 — retry in 4s"}},
      {"429 to the end", f(5, 429, {}), false, "HTTP 429 on /0/public/Time",
       {"kraken /0/public/Time HTTP 429 — retry in 2s", "kraken /0/public/Time HTTP 429 — retry in 4s",
        "kraken /0/public/Time HTTP 429 — retry in 8s", "kraken /0/public/Time HTTP 429 — retry in 16s"}},
      {"500", f(1, 500, {}), false, "", {"kraken /0/public/Time HTTP 500 — retry in 2s"}},
      {"502", f(1, 502, {}), false, "", {"kraken /0/public/Time HTTP 502 — retry in 2s"}},
      {"504", f(1, 504, {}), false, "", {"kraken /0/public/Time HTTP 504 — retry in 2s"}},
      {"other statuses at once", f(1, 403, {}), false, "HTTP 403 on /0/public/Time", {}},
      {"rate limit to the end", f(5, 0, {"EAPI:Rate limit exceeded"}), false, "EAPI:Rate limit exceeded",
       {"kraken /0/public/Time rate limited — retry in 2s", "kraken /0/public/Time rate limited — retry in 4s",
        "kraken /0/public/Time rate limited — retry in 8s", "kraken /0/public/Time rate limited — retry in 16s"}},
      {"throttled once", f(1, 0, {"EService:Throttled: 1700000002"}), false, "",
       {"kraken /0/public/Time rate limited — retry in 2s"}},
      {"one shot never retries", f(1, 0, {"EAPI:Rate limit exceeded"}), true, "EAPI:Rate limit exceeded", {}},
      {"one shot, HTTP 503", f(1, 503, {}), true, "HTTP 503 on /0/public/Time", {}},
      {"other errors at once, joined", f(1, 0, {"EGeneral:Internal error", "EService:Busy"}), false,
       "EGeneral:Internal error; EService:Busy", {}},
      {"dropped once", f(1, 0, {}, Fault::Drop::before), false, "",
       {"kraken /0/public/Time network error " + net + " — retry in 2s"}},
      {"dropped to the end", f(5, 0, {}, Fault::Drop::before), false, "network error on /0/public/Time: " + net,
       {"kraken /0/public/Time network error " + net + " — retry in 2s",
        "kraken /0/public/Time network error " + net + " — retry in 4s",
        "kraken /0/public/Time network error " + net + " — retry in 8s",
        "kraken /0/public/Time network error " + net + " — retry in 16s"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.clear_faults();
    server.add_fault(k.fault);
    // Called for its side effect: it marks the texts of earlier rounds as seen, so the comparison
    // below covers this round alone.
    warnings();
    auto c = client({.one_shot = k.one_shot});
    double slept_before = clock.slept();
    std::string err = error_of([&] { c->server_time(); });
    EXPECT_EQ(err, k.error.empty() ? "(no error)" : k.error);
    EXPECT_EQ(warnings(), k.warnings);
    // The back-off sleeps 2, 4, 8 and 16 seconds; nothing else sleeps (each retry
    // starts well after the spacing of 1.1 seconds).
    double expected = 0;
    // Shifting 2 left by i gives 2, 4, 8 and 16, one wait for each warning: two warnings make 6
    // seconds, four make 30.
    for (size_t i = 0; i < k.warnings.size(); ++i) expected += 2 << i;
    EXPECT_NEAR(clock.slept() - slept_before, expected, 1e-9);
    clock.advance(10);
  }
}

TEST_F(KrakenSpotTest, NamesThePathWithItsQueryAndFailsAtOnceOnA404) {
  Fault f;
  // The fault names the bare path, while the error must show the query as well, since that tells
  // which pair was asked for.
  f.path = "/0/public/Ticker";
  f.status = 404;
  server.add_fault(f);
  auto c = client();
  EXPECT_EQ(error_of([&] { c->ticker("BTC/USD"); }), "HTTP 404 on /0/public/Ticker?pair=XBTUSD");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(KrakenSpotTest, AnOrderIsSentAgainOnlyWhenTheAnswerProvesItWasNotTaken) {
  // A retried private call repeats its nonce and signature, and other calls still retry
  // every failure worth it; AddOrder only those that prove the exchange did not take it.
  const std::string lost = "network error on /0/private/AddOrder: connection closed or timed out while reading the answer";
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    size_t sent;         // AddOrder requests that reached the exchange
    size_t placed;       // orders the exchange holds afterwards
    std::string error;   // empty: placed
    bool unknown;        // KrakenOutcomeUnknown
  };
  auto f = [](int status, std::vector<std::string> errors, Fault::Drop drop = Fault::Drop::none) {
    Fault x;
    x.path = "/0/private/AddOrder";
    x.status = status;
    x.errors = std::move(errors);
    x.drop = drop;
    return x;
  };
  // The flag unknown is about what the client can tell, not about what happened: several rows
  // place nothing and still expect it, because the answer leaves open whether the order was taken.
  // One unlisted text beside a known refusal is enough. In the last row the first attempt was
  // turned away, yet a refused nonce on the repeat could equally mean that the first attempt had
  // used it.
  const Case cases[] = {
      {"placed, answer lost", {f(0, {}, Fault::Drop::after)}, 1, 1, lost, true},
      {"dropped before it was read", {f(0, {}, Fault::Drop::before)}, 1, 0,
       "network error on /0/private/AddOrder: connection closed or timed out while reading the answer", true},
      {"HTTP 502", {f(502, {})}, 1, 0, "HTTP 502 on /0/private/AddOrder", true},
      {"HTTP 500", {f(500, {})}, 1, 0, "HTTP 500 on /0/private/AddOrder", true},
      {"HTTP 429, then placed", {f(429, {})}, 2, 1, "", false},
      {"rate limited, then placed", {f(0, {"EAPI:Rate limit exceeded"})}, 2, 1, "", false},
      {"throttled, then placed", {f(0, {"EService:Throttled: 1700000002"})}, 2, 1, "", false},
      {"a refusal is final", {f(0, {"EOrder:Insufficient funds"})}, 1, 0, "EOrder:Insufficient funds", false},
      {"refusals joined", {f(0, {"EGeneral:Invalid arguments:volume", "EFunding:Insufficient funds"})}, 1, 0,
       "EGeneral:Invalid arguments:volume; EFunding:Insufficient funds", false},
      {"an internal error may follow a placed order", {f(0, {"EGeneral:Internal error"})}, 1, 0,
       "EGeneral:Internal error", true},
      {"so may an unavailable service", {f(0, {"EService:Unavailable"})}, 1, 0, "EService:Unavailable", true},
      {"a refusal joined with an unlisted text", {f(0, {"EOrder:Insufficient funds", "EService:Busy"})}, 1, 0,
       "EOrder:Insufficient funds; EService:Busy", true},
      {"a stale nonce on the first attempt is a refusal", {f(0, {"EAPI:Invalid nonce"})}, 1, 0, "EAPI:Invalid nonce", false},
      {"a stale nonce on a repeat may follow a placed order",
       {f(429, {}), f(0, {"EAPI:Invalid nonce"})}, 2, 0, "EAPI:Invalid nonce", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.clear_faults();
    server.clear_requests();
    for (const auto& x : k.faults) server.add_fault(x);
    // The exchange keeps its orders from one round to the next, so the number placed is taken as a
    // difference.
    size_t before = exchange.order_ids().size();
    auto c = client();
    bool unknown = false;
    std::string err = "(no error)";
    // Handlers are tried in order, so the narrower KrakenOutcomeUnknown has to stand ahead of
    // KrakenError or the flag would stay false.
    try {
      c->add_order({.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 60000.0});
    } catch (const KrakenOutcomeUnknown& e) {
      unknown = true;
      err = e.what();
    } catch (const KrakenError& e) {
      err = e.what();
    }
    EXPECT_EQ(err, k.error.empty() ? "(no error)" : k.error);
    EXPECT_EQ(unknown, k.unknown);
    auto sent = bodies("/0/private/AddOrder");
    EXPECT_EQ(sent.size(), k.sent);
    if (sent.size() == 2) {
      // The repeat must be the same text down to its nonce. Had the exchange taken the first one
      // after all, the used nonce would make it refuse the second instead of placing a second
      // order.
      EXPECT_EQ(sent[0], sent[1]);
    }
    EXPECT_EQ(exchange.order_ids().size() - before, k.placed);
    // The next round's client draws its nonce from this clock, so moving it on puts that nonce
    // above the last one sent with the same key.
    clock.advance(60);
  }
}

TEST_F(KrakenSpotTest, AnOrderIsSentAgainWhenNoConnectionWasMade) {
  // A port with nothing listening: the exchange cannot have seen it.
  int port = server.port();
  server.stop();
  KrakenOptions o;
  o.key = KEY;
  o.secret = SECRET;
  o.base_url = "http://127.0.0.1:" + std::to_string(port);
  o.clock = &clock;
  KrakenSpot dead(o);
  double before = clock.slept();
  try {
    dead.add_order({.pair = "BTC/USD", .side = "buy", .volume = 0.5, .price = 60000.0});
    FAIL() << "placed";
  } catch (const KrakenOutcomeUnknown&) {
    FAIL() << "a refused connection is no unknown outcome";
  } catch (const KrakenError& e) {
    EXPECT_EQ(std::string(e.what()), "network error on /0/private/AddOrder: could not connect");
  }
  // All four back-offs were used, so an order gets the full set of attempts when no connection
  // could be made.
  EXPECT_NEAR(clock.slept() - before, 2 + 4 + 8 + 16, 1e-9);
}

// A fake clock that sets the stop signal while it is asked to wait at least `from` seconds,
// as a shutdown asked during that wait would.
struct StopDuringWait : FakeClock {
  // Holds a reference to the signal, which therefore has to be declared before this clock and
  // outlive it.
  StopDuringWait(StopSignal& s, double f) : stop(s), from(f) {}
  void sleep(double seconds) override {
    // The fake time passes in full before the signal is set, so the client finds the stop when its
    // wait returns and must check for it before it sends.
    FakeClock::sleep(seconds);
    if (seconds >= from) stop.request();
  }
  StopSignal& stop;
  double from;
};

// Once the stop signal is set no call starts, and the throttle's and the retries' waits end
// with KrakenStopped; what was sent before still counts.
TEST_F(KrakenSpotTest, AStopStartsNoCallAndCutsEveryWait) {
  struct Case {
    const char* name;
    bool stop_first;      // set before the call
    double stop_in_wait;  // else: set during the first wait this long or longer
    int fault_status;     // the first answer (0: none)
    int calls;            // calls before the one that is stopped
    std::string error;
  };
  // The thresholds pick out the wait that is meant: 1.0 is reached by the throttle's 1.1 seconds,
  // and 2.0 by the first back-off of 2 seconds but not by the throttle. The second row needs one
  // earlier call, since a first call has no spacing to wait for.
  const Case cases[] = {
      {"asked before the call", true, 0, 0, 0, "/0/public/Time not sent: shutting down"},
      {"asked during the throttle's wait", false, 1.0, 0, 1, "/0/public/Time not sent: shutting down"},
      {"asked during a retry's back-off", false, 2.0, 503, 0, "/0/public/Time not retried: shutting down"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.clear_faults();
    server.clear_requests();
    if (k.fault_status) {
      Fault f;
      f.path = "/0/public/Time";
      f.status = k.fault_status;
      server.add_fault(f);
    }
    StopSignal stop;
    // A row without a wait gets a threshold of 1e9 seconds, far beyond any wait here, so the
    // signal comes from the explicit request alone.
    StopDuringWait waits(stop, k.stop_in_wait > 0 ? k.stop_in_wait : 1e9);
    KrakenOptions o;
    o.base_url = server.url();
    o.clock = &waits;
    o.stop = &stop;
    KrakenSpot c(o);
    for (int n = 0; n < k.calls; ++n) c.server_time();
    if (k.stop_first) stop.request();
    try {
      c.server_time();
      ADD_FAILURE() << "not stopped";
    } catch (const KrakenStopped& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
    // The stopped call adds no request of its own except in the back-off row, where its failed
    // first attempt had already gone out: 0, 1 and 1 for the three rows.
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(k.calls + (k.fault_status ? 1 : 0)));
  }
}

// On the machine's clock a stop ends a long back-off at once.
TEST_F(KrakenSpotTest, AStopEndsABackOffOnTheMachinesClockAtOnce) {
  Fault f;
  f.path = "/0/public/Time";
  f.status = 503;
  server.add_fault(f);
  StopSignal stop;
  KrakenOptions o;
  o.base_url = server.url();
  // No clock is set, so the client waits in real time. If the stop did not cut this wait, the call
  // would last 60 seconds and break the 30-second limit below.
  o.first_backoff_s = 60;
  o.stop = &stop;
  KrakenSpot c(o);
  // The stop is held back until the first attempt has reached the server. Set any earlier, it
  // would end the call before it was sent and the back-off would not be tried at all.
  std::thread stopper([&] {
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request();
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(c.server_time(), KrakenStopped);
  // The thread uses locals of this test by reference, and destroying a std::thread that was not
  // joined ends the program, so the join must come before the end of the scope. EXPECT_THROW does
  // not leave the test when it fails, so this line is still reached.
  stopper.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 30.0);
}

TEST_F(KrakenSpotTest, GivesUpWaitingAfterTheTimeOut) {
  Fault f;
  f.path = "/0/public/Time";
  f.delay_s = 5;
  server.add_fault(f);
  // The answer comes after 5 seconds and the client gives up after 0.3. One shot keeps it to a
  // single real wait; with retries the delay could not be told from the back-off.
  auto c = client({.timeout = 0.3, .one_shot = true});
  EXPECT_EQ(error_of([&] { c->server_time(); }),
            "network error on /0/public/Time: connection closed or timed out while reading the answer");
}

TEST_F(KrakenSpotTest, PassesTheExchangesErrorTextsOnUnchanged) {
  exchange.add_key({"READONLY", SECRET, {"funds"}});
  // Reading the balance is permitted and reading orders is not, so the same key passes the first
  // call and is refused on the second.
  auto reader = client({.key = "READONLY", .one_shot = true});
  EXPECT_NO_THROW(reader->balance());
  EXPECT_EQ(error_of([&] { reader->open_orders_all(); }), "EGeneral:Permission denied");
  auto stranger = client({.key = "NOSUCHKEY"});
  EXPECT_EQ(error_of([&] { stranger->balance(); }), "EAPI:Invalid key");
  // The helper still fills in the known key, so the exchange finds the key and refuses the
  // signature instead.
  auto forger = client({.secret = "Zm9yZ2Vk"});
  EXPECT_EQ(error_of([&] { forger->balance(); }), "EAPI:Invalid signature");
  auto c = client();
  EXPECT_EQ(error_of([&] { c->query_orders({"OAAAAA-BBBBB-CCCCCC"}); }), "EOrder:Invalid order");
}

TEST_F(KrakenSpotTest, PublicCallsAnswerCheckedValues) {
  auto c = client();
  EXPECT_EQ(c->server_time(), 1'700'000'000);
  Ticker t = c->ticker("BTC/USD");
  EXPECT_EQ(t.bid, 64999.9);
  EXPECT_EQ(t.ask, 65000.1);
  EXPECT_EQ(t.last, 65000);

  Candles series;
  // The times are whole hours to match the interval of 60 minutes. The prices and volumes are
  // multiples of a quarter, which a double holds exactly, so the series can be compared with ==.
  for (int i = 0; i < 5; ++i) series.push_back({3600 * (100 + i), 10.0 + i, 12.5 + i, 9.25 + i, 11.0 + i, 0.5 * i});
  exchange.set_candles("BTC/USD", 60, series);
  EXPECT_EQ(c->ohlc("BTC/USD", 60, 0), series);
  // The since time itself is excluded: asking from candle 2 answers candles 3 and 4.
  EXPECT_EQ(c->ohlc("BTC/USD", 60, series[2].t), Candles(series.begin() + 3, series.end()));
  auto reqs = server.requests();
  // A since of 0 is left out of the query, so it asks for the whole series just as no value would.
  EXPECT_EQ(reqs[reqs.size() - 2].query, "pair=XBTUSD&interval=60");
  EXPECT_EQ(reqs.back().query, "pair=XBTUSD&interval=60&since=" + std::to_string(series[2].t));
  EXPECT_EQ(reqs.back().user_agent, "Quillmoor/0.1 (+https://quillmoor.app)");

  PairInfo info = c->asset_pair_info("BTC/USD");
  EXPECT_EQ(info.ordermin, 0.0001);
  EXPECT_EQ(info.costmin, 0.5);
  EXPECT_EQ(info.pair_decimals, 1);
  exchange.set_pair_rules("BTC/USD", Json::parse(R"({"costmin": null, "lot_decimals": null})"));
  info = c->asset_pair_info("BTC/USD");
  // A null in the pair's rules falls back to a default instead of failing: no minimum cost, and 8
  // decimals for the volume.
  EXPECT_EQ(info.costmin, 0.0);
  EXPECT_EQ(info.lot_decimals, 8);
}

TEST_F(KrakenSpotTest, BalancesAndTheDollarBalance) {
  auto c = client();
  EXPECT_TRUE(c->balance().empty());
  EXPECT_EQ(c->usd_balance(), 0.0);
  exchange.set_balance("main", "XXBT", 0.25);
  // A coin is not converted: without a dollar entry the dollar balance is 0, whatever else the
  // account holds.
  EXPECT_EQ(c->usd_balance(), 0.0);
  exchange.set_balance("main", "ZUSD", 1234.5678);
  EXPECT_EQ(c->usd_balance(), 1234.5678);
  EXPECT_EQ(c->balance()[0], (std::pair<std::string, double>{"XXBT", 0.25}));
}

TEST_F(KrakenSpotTest, RefusesOversizedAndMalformedAnswersWithoutUsingThem) {
  Candles many;
  for (int i = 0; i < 720; ++i) many.push_back({60 * i, 100, 101, 99, 100.5, 1});
  exchange.set_candles("BTC/USD", 1, many);
  auto small = client({.max_answer_bytes = 4096});
  EXPECT_EQ(error_of([&] { small->ohlc("BTC/USD", 1, std::nullopt); }),
            "bad answer on /0/public/OHLC?pair=XBTUSD&interval=1: answer larger than 4096 bytes");
  auto c = client();
  // The same 720 candles pass under the default limit, so the error above came from the size and
  // not from the content.
  EXPECT_EQ(c->ohlc("BTC/USD", 1, std::nullopt).size(), 720u);

  exchange.set_candles("BTC/USD", 60, {{3600, 1, 2, 0.5, 1.5, 3}, {7200, 1.5, 2, -1, 1, 3}});
  // Candles are counted from 0, so this names the second one. One bad candle rejects the whole
  // answer, and the valid first one is not handed out.
  EXPECT_EQ(error_of([&] { c->ohlc("BTC/USD", 60, std::nullopt); }),
            "bad answer on /0/public/OHLC?pair=XBTUSD&interval=60: candle 1 low is negative");
}

TEST_F(KrakenSpotTest, NoKeyBodyOrSignatureReachesAWarningOrAnError) {
  std::vector<std::string> texts;
  auto c = client();
  // Each round uses up all five attempts on its five faults, one by HTTP status and one by dropped
  // connections, so both kinds of warning and both kinds of error are collected and no fault is
  // left for the next calls.
  for (int status : {503, 0}) {
    Fault f;
    f.path = "/0/private/Balance";
    f.count = 5;
    f.status = status;
    f.drop = status ? Fault::Drop::none : Fault::Drop::before;
    server.add_fault(f);
    texts.push_back(error_of([&] { c->balance(); }));
  }
  Fault lost;
  lost.path = "/0/private/AddOrder";
  lost.drop = Fault::Drop::after;
  server.add_fault(lost);
  texts.push_back(error_of([&] { c->add_order({.pair = "BTC/USD", .side = "buy", .volume = 1, .price = 60000.0}); }));
  auto forger = client({.secret = "Zm9yZ2Vk"});
  texts.push_back(error_of([&] { forger->balance(); }));
  // This secret cannot be decoded, so the error arises while signing, where a message could easily
  // quote the text it failed on.
  auto broken = client({.secret = "not base64"});
  texts.push_back(error_of([&] { broken->balance(); }));
  auto logged = warnings();
  EXPECT_FALSE(logged.empty());
  texts.insert(texts.end(), logged.begin(), logged.end());
  // Guards against a search through too little: five errors and the four warnings of each balance
  // round make 13 texts.
  ASSERT_GT(texts.size(), 9u);
  for (const auto& t : texts) {
    EXPECT_EQ(t.find(KEY), std::string::npos) << t;
    // A short beginning of the secret is searched for, so a message that quotes just part of it is
    // caught too.
    EXPECT_EQ(t.find(SECRET.substr(0, 12)), std::string::npos) << t;
    EXPECT_EQ(t.find("not base64"), std::string::npos) << t;
    EXPECT_EQ(t.find("nonce="), std::string::npos) << t;
    EXPECT_EQ(t.find("volume"), std::string::npos) << t;
    EXPECT_EQ(t.find("API-"), std::string::npos) << t;
  }
}

// --- TLS ---

class KrakenTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory, which TearDown deletes.
    dir = std::filesystem::temp_directory_path() / ("qm-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Serves one certificate from a fresh exchange, makes a single call to it and answers the error
  // text. An empty trusted path leaves the client with the system's own store.
  std::string call(const test_exchange::CertFiles& served, const std::string& trusted) {
    TestExchange exchange;
    TestExchangeServer server(exchange, {.cert_file = served.cert, .key_file = served.key});
    FakeClock clock;
    KrakenSpot c({.base_url = server.url(), .clock = &clock, .ca_file = trusted});
    std::string out = error_of([&] { c.server_time(); });
    EXPECT_EQ(clock.slept(), 0.0);  // a certificate that fails is not retried
    return out;
  }

  std::filesystem::path dir;
};

TEST_F(KrakenTlsTest, VerifiesTheCertificateAndTheHostName) {
  // Two separate failures are told apart: this certificate fits the address but is unknown until
  // its own file is trusted, while the other is trusted and names a different host. Both must end
  // in the same refusal.
  auto good = test_exchange::make_self_signed_cert(dir, "good");
  auto other_name = test_exchange::make_self_signed_cert(dir, "other", {"DNS:exchange.example"});
  const std::string refused = "network error on /0/public/Time: the server's TLS certificate or host name did not verify";
  EXPECT_EQ(call(good, ""), refused);  // unknown to the system's store
  EXPECT_EQ(call(good, good.cert), "(no error)");
  EXPECT_EQ(call(other_name, other_name.cert), refused);  // trusted, but not for 127.0.0.1
}

}  // namespace
}  // namespace qm
