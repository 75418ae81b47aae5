// Exchange client pieces that need no server: signing, texts, addresses and the checks
// on answers. Calls against a live test exchange are in tests/engine/kraken_spot_test.cc.
#include "engine/service/exchange/kraken.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "common/base64.h"
#include "engine/service/exchange/kraken_answers.h"

namespace qm {
namespace {

// The nonce goes in twice, alone and inside the body, because the inner hash runs over the nonce
// text followed by the whole body. The body is signed byte for byte, so changing the field order
// or the spelling of a number here changes the expected signature.
TEST(KrakenSign, SignsTheExchangesPublishedExample) {
  std::string secret = "kQH5PF/1o1nKEIjcjNA1HbgWjHR4wcXIFVvj7ayr15nz80S34zMnjfPjWEHr7le3hY0jx81COLvuRmb2J2xsKu==";
  std::string body = "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
  EXPECT_EQ(kraken::signature_b64(secret, "/0/private/AddOrder", "1616492376594", body),
            "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ==");
}

// The message is compared whole, not searched for a phrase, so a text that also quoted the bad
// secret would fail here. The sample is invalid through its blank and its "!".
TEST(KrakenSign, RefusesASecretThatIsNotBase64WithoutEchoingIt) {
  try {
    kraken::signature_b64("not base64!", "/0/private/Balance", "1", "nonce=1");
    FAIL();
  } catch (const KrakenError& e) {
    EXPECT_STREQ(e.what(), "API secret is not valid base64");
  }
}

TEST(KrakenSign, FormEncodingKeepsOnlyTheUnreservedCharacters) {
  EXPECT_EQ(kraken::form_quote("aZ09_.-~"), "aZ09_.-~");
  // A blank becomes "+", so a literal plus has to become "%2B"; otherwise the two could not be
  // told apart after decoding.
  EXPECT_EQ(kraken::form_quote("a b,c/d=e&f+g"), "a+b%2Cc%2Fd%3De%26f%2Bg");
  // Quoting works on bytes, not characters: "é" is the two UTF-8 bytes C3 A9 and gives two
  // escapes. The expectation relies on this source being stored as UTF-8.
  EXPECT_EQ(kraken::form_quote("é"), "%C3%A9");
  // The comma inside a value is escaped, while the "=" and "&" that join the fields stay bare. The
  // fields come out in the order given, not sorted.
  EXPECT_EQ(kraken::form_encode({{"txid", "A,B"}, {"trades", "true"}}), "txid=A%2CB&trades=true");
}

TEST(Base64, RoundTripsAndDecodesOnlyStrictText) {
  // Lengths 0 to 6 pass through each remainder of division by three, and so each amount of
  // padding. The last string needs its explicit length of 3, since it starts with a zero byte at
  // which a plain C string would end.
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // The bits of FB FF split into 62, 63 and 60, which the URL alphabet writes as "-", "_" and "8".
  // The standard alphabet would give "+/8=", so this covers both replaced characters and the
  // dropped padding.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  // In order: padding missing, a blank inside, a trailing newline, padding in the middle, padding
  // in front, a character of the URL alphabet, and too much padding. Decoding reports each by an
  // empty optional, not by an exception.
  for (const char* bad : {"Zm8", "Zm 8=", "Zm8=\n", "Z=8=", "=Zm8", "Zm-_", "Zm8==="})
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
}

TEST(KrakenTexts, OrderNumbersUseFixedDecimalsWithoutTrailingZeros) {
  EXPECT_EQ(kraken::volume_text(2.0), "2");
  EXPECT_EQ(kraken::volume_text(0.1), "0.1");
  EXPECT_EQ(kraken::volume_text(0.5), "0.5");
  // Volumes are rounded to eight decimals, not cut: 0.00001234|5678 goes up to 0.00001235. The
  // price below keeps nine decimals, so the two texts are not interchangeable, and neither may
  // switch to exponent form for small values.
  EXPECT_EQ(kraken::volume_text(0.000012345678), "0.00001235");
  EXPECT_EQ(kraken::price_text(65000.0), "65000");
  EXPECT_EQ(kraken::price_text(0.000001234), "0.000001234");
  EXPECT_EQ(kraken::price_text(37500.5), "37500.5");
}

TEST(KrakenTexts, OnlyTheExchangesDefiniteRefusalsProveAnOrderWasNotTaken) {
  using V = std::vector<std::string>;
  // `first` is the second argument of definite_refusal. It decides the nonce rows: "EAPI:Invalid
  // nonce" proves a refusal only when it is true. With several errors each one must be a definite
  // refusal, so a single "EGeneral:Internal error" spoils the list, and an empty list proves
  // nothing. A known text may be followed by ":" and details, as in "EGeneral:Invalid
  // arguments:volume minimum not met", but not by other characters, as in "EGeneral:Invalid
  // argumentsX".
  const struct {
    V errors;
    bool first, refused;
  } cases[] = {
      {{"EOrder:Insufficient funds"}, false, true},
      {{"EOrder:Orders limit exceeded"}, false, true},
      {{"EFunding:Insufficient funds"}, false, true},
      {{"EGeneral:Invalid arguments"}, false, true},
      {{"EGeneral:Invalid arguments:volume minimum not met"}, false, true},
      {{"EGeneral:Permission denied"}, false, true},
      {{"EAPI:Invalid key"}, false, true},
      {{"EAPI:Invalid signature"}, false, true},
      {{"EAPI:Rate limit exceeded"}, false, true},
      {{"EService:Throttled: 1700000002"}, false, true},
      {{"EAPI:Invalid nonce"}, true, true},
      {{"EAPI:Invalid nonce"}, false, false},
      {{"EGeneral:Internal error"}, true, false},
      {{"EService:Unavailable"}, true, false},
      {{"EService:Busy"}, true, false},
      {{"EGeneral:Invalid argumentsX"}, true, false},
      {{"EAPI:Invalid keys"}, true, false},
      {{"something else"}, true, false},
      {{}, true, false},
      {{"EOrder:Insufficient funds", "EAPI:Invalid key"}, true, true},
      {{"EOrder:Insufficient funds", "EGeneral:Internal error"}, true, false},
  };
  // The failure text checks for an empty list before reading its first entry, because one row has
  // no errors at all.
  for (const auto& c : cases)
    EXPECT_EQ(kraken::definite_refusal(c.errors, c.first), c.refused)
        << (c.errors.empty() ? "(none)" : c.errors[0]) << " first=" << c.first;
}

TEST(KrakenTexts, PairNamesFollowTheTable) {
  // The exchange's own code for BTC is XBT, whereas DOGE keeps its spelling, so the name cannot be
  // had by just removing the slash. A pair outside the table throws instead of being passed on.
  EXPECT_EQ(kraken::exchange_pair("BTC/USD"), "XBTUSD");
  EXPECT_EQ(kraken::exchange_pair("DOGE/USD"), "DOGEUSD");
  EXPECT_THROW(kraken::exchange_pair("BTC/EUR"), ValueError);
}

TEST(KrakenUrl, AcceptsHttpsAnywhereAndHttpOnlyOnLoopback) {
  // For rows with `ok` false the last three fields are fillers and are not compared.
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"https://api.kraken.com", true, true, "api.kraken.com", 443},
      {"https://api.kraken.com/", true, true, "api.kraken.com", 443},
      {"https://10.0.0.5:8443", true, true, "10.0.0.5", 8443},
      {"http://127.0.0.1:8080", true, false, "127.0.0.1", 8080},
      {"http://127.8.9.10", true, false, "127.8.9.10", 80},
      {"http://localhost:1", true, false, "localhost", 1},
      {"http://[::1]:9000", true, false, "::1", 9000},
      {"http://api.kraken.com", false, false, "", 0},
      {"http://128.0.0.1", false, false, "", 0},
      {"http://127.0.0.1.evil.example", false, false, "", 0},
      {"http://localhost.evil.example", false, false, "", 0},
      {"http://user@127.0.0.1", false, false, "", 0},
      {"https://api.kraken.com/0", false, false, "", 0},
      {"https://api.kraken.com?x=1", false, false, "", 0},
      {"https://api.kraken.com:0", false, false, "", 0},
      {"https://api.kraken.com:65536", false, false, "", 0},
      {"https://", false, false, "", 0},
      {"ftp://127.0.0.1", false, false, "", 0},
      {"HTTPS://api.kraken.com", false, false, "", 0},
  };
  for (const auto& c : cases) {
    if (!c.ok) {
      EXPECT_THROW(kraken::parse_base_url(c.url), ValueError) << c.url;
      continue;
    }
    auto b = kraken::parse_base_url(c.url);
    EXPECT_EQ(b.https, c.https) << c.url;
    EXPECT_EQ(b.host, c.host) << c.url;
    EXPECT_EQ(b.port, c.port) << c.url;
  }
}

TEST(KrakenUrl, OnlyADeveloperBuildTakesTheEnvironmentsAddress) {
  // The address given here is valid by itself; it is ignored only because the build flag is false.
  EXPECT_EQ(kraken::base_url_for_build(false, "http://127.0.0.1:9"), "https://api.kraken.com");
  EXPECT_EQ(kraken::base_url_for_build(true, nullptr), "https://api.kraken.com");
  EXPECT_EQ(kraken::base_url_for_build(true, ""), "https://api.kraken.com");
  // The trailing slash is removed, so a path beginning with "/" can be appended directly.
  EXPECT_EQ(kraken::base_url_for_build(true, "http://127.0.0.1:9/"), "http://127.0.0.1:9");
  // A bad address throws rather than falling back to the default, so a mistyped setting cannot
  // quietly lead to the real exchange.
  EXPECT_THROW(kraken::base_url_for_build(true, "http://exchange.example"), ValueError);
}

TEST(KrakenUrl, EveryAddressButTheExchangesOwnIsATestMarket) {
  EXPECT_EQ(market_of(kraken::base_url_for_build(true, nullptr)), Market::kraken);
  EXPECT_EQ(market_of("https://api.kraken.com/"), Market::kraken);
  // Host and port both count: the exchange's host on port 8443 is already a test market, and so is
  // a host name one letter short.
  for (const char* other : {"http://127.0.0.1:9", "https://api.kraken.com:8443", "https://api.kraken.co"})
    EXPECT_EQ(market_of(other), Market::test) << other;
  EXPECT_EQ(market_word(Market::test), "test");
}

TEST(KrakenUrl, OnlyADeveloperBuildTakesTheEnvironmentsBackOff) {
  EXPECT_EQ(kraken::first_backoff_for_build(false, "60"), 2.0);
  EXPECT_EQ(kraken::first_backoff_for_build(true, nullptr), 2.0);
  EXPECT_EQ(kraken::first_backoff_for_build(true, ""), 2.0);
  EXPECT_EQ(kraken::first_backoff_for_build(true, "60"), 60.0);
  // The accepted range lies above 0 and ends below 3601. "nan" needs care when the check is
  // changed: a NaN compares false with both bounds, so a test of the form "too small or too large"
  // would let it through.
  for (const char* bad : {"0", "-1", "3601", "nan", "sixty"})
    EXPECT_THROW(kraken::first_backoff_for_build(true, bad), ValueError) << bad;
}

TEST(KrakenClient, PrivateCallsWithoutAKeyFailBeforeAnythingIsSent) {
  // Declared before the clients because the options carry only a pointer to it, so it must outlive
  // them.
  FakeClock clock;
  // Nothing listens on port 9: a call that got as far as sending would fail differently.
  for (KrakenOptions o : {KrakenOptions{}, KrakenOptions{.key = "k"}, KrakenOptions{.key = "", .secret = "c2VjcmV0"}}) {
    o.base_url = "http://127.0.0.1:9";
    o.clock = &clock;
    KrakenSpot client(o);
    try {
      client.balance();
      FAIL();
    } catch (const KrakenError& e) {
      EXPECT_STREQ(e.what(), "private call without API key/secret");
    }
    // Still zero means that the key check comes before a nonce is taken, so a refused call uses
    // none up.
    EXPECT_EQ(client.last_nonce(), 0);
  }
}

TEST(KrakenClient, PricedOrdersWithoutAPriceFailBeforeAnythingIsSent) {
  KrakenSpot client({.key = "k", .secret = "c2VjcmV0", .base_url = "http://127.0.0.1:9"});
  // Both types need a price, and the message has to name the type that was asked for.
  for (const char* type : {"limit", "stop-loss"}) {
    try {
      client.add_order({.pair = "BTC/USD", .side = "buy", .volume = 1, .ordertype = type});
      FAIL();
    } catch (const KrakenError& e) {
      EXPECT_EQ(std::string(e.what()), std::string(type) + " order needs a price");
    }
  }
  EXPECT_EQ(client.last_nonce(), 0);
  // A market order is used so that the missing price is not what fails. A bad volume or side is a
  // ValueError, whereas the missing price above is a KrakenError; callers that catch only one type
  // will miss the other.
  EXPECT_THROW(client.add_order({.pair = "BTC/USD", .side = "buy", .volume = -1, .ordertype = "market"}),
               ValueError);
  EXPECT_THROW(client.add_order({.pair = "BTC/USD", .side = "hold", .volume = 1, .ordertype = "market"}),
               ValueError);
}

TEST(KrakenClient, RefusesABadBaseAddressOrTimeOut) {
  // The constructor itself checks its options, so a client with a bad address or a zero time-out
  // never exists.
  EXPECT_THROW(KrakenSpot({.base_url = "http://exchange.example"}), ValueError);
  EXPECT_THROW(KrakenSpot({.timeout = 0}), ValueError);
}

TEST(KrakenFutures, CannotBeMade) {
  try {
    // The default constructor throws, so the FAIL() below is reached only if an object could be
    // made.
    KrakenFutures futures;
    FAIL();
  } catch (const KrakenError& e) {
    EXPECT_STREQ(e.what(),
                 "Kraken futures live trading is not wired yet: the US product (Kraken Derivatives US / "
                 "Bitnomial) has no confirmed public API. Use the simulator's futures mode, or spot for live.");
  }
}

// --- answers ---

const std::string WHERE = "/0/public/X";

TEST(KrakenAnswers, ReadsWellFormedAnswers) {
  // Each of "a", "b" and "c" is a list whose first entry is the price; the later entries are
  // ignored.
  Json ticker = text::parse(R"({"XXBTZUSD":{"a":["30300.1","1","1.000"],"b":["30300.0","2","2.000"],"c":["30303.2","0.1"]}})");
  Ticker t = kraken::read_ticker(ticker, WHERE);
  EXPECT_DOUBLE_EQ(t.bid, 30300.0);
  EXPECT_DOUBLE_EQ(t.ask, 30300.1);
  EXPECT_DOUBLE_EQ(t.last, 30303.2);

  // "last" sits beside the pair's rows and must not be taken for a second pair. In each row the
  // sixth entry is skipped: the first candle's volume is 3.39, not 30306.0.
  Json ohlc = text::parse(R"({"XXBTZUSD":[[1688671200,"30306.1","30306.2","30305.7","30305.8","30306.0","3.39",23],
                                          [1688671260,"30305.8","30307","30305","30306",  "30306.0","0.5",2]],"last":1688671200})");
  Candles c = kraken::read_ohlc(ohlc, WHERE);
  // ASSERT stops the test on a wrong size, since the lines below index into the result.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (Candle{1688671200, 30306.1, 30306.2, 30305.7, 30305.8, 3.39}));
  EXPECT_EQ(c[1].t, 1688671260);

  PairInfo p = kraken::read_pair_info(text::parse(R"({"XXBTZUSD":{"ordermin":"0.0001","costmin":"0.5","lot_decimals":8,"pair_decimals":1}})"), WHERE);
  EXPECT_DOUBLE_EQ(p.ordermin, 0.0001);
  EXPECT_DOUBLE_EQ(p.costmin, 0.5);
  // Absent fields take defaults: 8 lot decimals, 1 pair decimal and no minimum cost.
  PairInfo bare = kraken::read_pair_info(text::parse(R"({"XXBTZUSD":{"ordermin":"5"}})"), WHERE);
  EXPECT_EQ(bare.lot_decimals, 8);
  EXPECT_EQ(bare.pair_decimals, 1);
  EXPECT_EQ(bare.costmin, 0.0);
  // A null or an empty text for the minimum cost also reads as 0, unlike other text that is not a
  // number, such as a cost of "lots" in an order, which is refused.
  for (const char* cm : {R"(null)", R"("")"})
    EXPECT_EQ(kraken::read_pair_info(text::parse(std::string(R"({"P":{"costmin":)") + cm + "}}"), WHERE).costmin, 0.0);

  Balances b = kraken::read_balance(text::parse(R"({"XXBT":"0.5","ZUSD":"120.25"})"), WHERE);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1], (std::pair<std::string, double>{"ZUSD", 120.25}));

  // A cancelled order that was partly filled: 0.4 of 1 at 100 makes the cost 40. It no longer
  // works, yet its executed volume, cost and fee must survive reading.
  ExchangeOrders o = kraken::read_orders(text::parse(R"({"OA-1":{"status":"canceled","vol":"1","vol_exec":"0.4","cost":"40","price":"100","fee":"0.1","reason":"User requested","userref":4851001,"cl_ord_id":"abc","descr":{"order":"buy 1 XBTUSD @ limit 100"}}})"), WHERE);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].first, "OA-1");
  const ExchangeOrder& x = o[0].second;
  EXPECT_FALSE(x.working());
  EXPECT_DOUBLE_EQ(x.vol_exec, 0.4);
  EXPECT_DOUBLE_EQ(x.cost, 40);
  EXPECT_DOUBLE_EQ(x.fee, 0.1);
  EXPECT_EQ(x.reason, "User requested");
  EXPECT_EQ(x.userref, 4851001);
  EXPECT_EQ(x.cl_ord_id, "abc");
  EXPECT_EQ(x.descr_order, "buy 1 XBTUSD @ limit 100");
  // A null counts as absent. `userref` stays empty rather than becoming 0, so a missing reference
  // can be told from a real one.
  ExchangeOrder bare_order = kraken::read_order(text::parse(R"({"status":"open","reason":null,"userref":null})"), WHERE);
  EXPECT_TRUE(bare_order.working());
  EXPECT_EQ(bare_order.price, 0.0);
  EXPECT_FALSE(bare_order.userref.has_value());
}

TEST(KrakenAnswers, RefusesMalformedAnswers) {
  struct Case {
    const char* what;
    // A plain function pointer lets readers with different result types share one table. The
    // lambdas below capture nothing, which is what allows the "+" to convert them, and they return
    // an empty Json in place of the real result.
    Json (*read)(const Json&);
    const char* answer;
  };
  auto ohlc = [](const Json& j) { kraken::read_ohlc(j, WHERE); return Json(); };
  auto ticker = [](const Json& j) { kraken::read_ticker(j, WHERE); return Json(); };
  auto pair = [](const Json& j) { kraken::read_pair_info(j, WHERE); return Json(); };
  auto orders = [](const Json& j) { kraken::read_orders(j, WHERE); return Json(); };
  auto balance = [](const Json& j) { kraken::read_balance(j, WHERE); return Json(); };
  auto time = [](const Json& j) { kraken::read_server_time(j, WHERE); return Json(); };
  const Case cases[] = {
      {"fractional candle time", +ohlc, R"({"P":[[1.5,"1","1","1","1","1","1",1]],"last":0})"},
      {"candle time as text", +ohlc, R"({"P":[["100","1","1","1","1","1","1",1]],"last":0})"},
      {"negative candle time", +ohlc, R"({"P":[[-60,"1","1","1","1","1","1",1]],"last":0})"},
      {"negative price", +ohlc, R"({"P":[[60,"1","1","-1","1","1","1",1]],"last":0})"},
      {"infinite price", +ohlc, R"({"P":[[60,"1","inf","1","1","1","1",1]],"last":0})"},
      {"nan volume", +ohlc, R"({"P":[[60,"1","1","1","1","1","nan",1]],"last":0})"},
      {"negative volume", +ohlc, R"({"P":[[60,"1","1","1","1","1","-0.5",1]],"last":0})"},
      {"price with blanks", +ohlc, R"({"P":[[60," 1","1","1","1","1","1",1]],"last":0})"},
      {"short row", +ohlc, R"({"P":[[60,"1","1","1","1"]],"last":0})"},
      {"times out of order", +ohlc, R"({"P":[[120,"1","1","1","1","1","1",1],[60,"1","1","1","1","1","1",1]],"last":0})"},
      {"two pairs", +ohlc, R"({"P":[],"Q":[],"last":0})"},
      {"no pair", +ohlc, R"({"last":0})"},
      {"ticker without c", +ticker, R"({"P":{"a":["1"],"b":["1"]}})"},
      {"ticker price not a number", +ticker, R"({"P":{"a":["x"],"b":["1"],"c":["1"]}})"},
      {"lot decimals out of range", +pair, R"({"P":{"lot_decimals":400}})"},
      {"negative ordermin", +pair, R"({"P":{"ordermin":"-1"}})"},
      {"order without status", +orders, R"({"O":{"vol_exec":"1"}})"},
      {"order with unknown status", +orders, R"({"O":{"status":"done"}})"},
      {"negative executed volume", +orders, R"({"O":{"status":"closed","vol_exec":"-1"}})"},
      {"cost not a number", +orders, R"({"O":{"status":"closed","cost":"lots"}})"},
      {"balance not a number", +balance, R"({"ZUSD":"ten"})"},
      {"no unixtime", +time, R"({})"},
  };
  for (const auto& c : cases) {
    try {
      // The answers are all valid JSON, so the exception has to come from the reader's own checks
      // and not from parsing.
      c.read(text::parse(c.answer));
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining rows still run.
      ADD_FAILURE() << c.what;
    } catch (const KrakenError& e) {
      // rfind with start 0 can match only at the beginning, so this is a prefix test. The path
      // given as WHERE must appear in the message; the reason after it is left free.
      EXPECT_EQ(std::string(e.what()).rfind("bad answer on /0/public/X: ", 0), 0u) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace qm
