// TestExchange: the REST calls. Private calls are checked as the exchange checks them:
// the key, then the signature, then that the nonce rises, then the key's permission.
#include <algorithm>
#include <cmath>
#include <ctime>

#include <openssl/crypto.h>

#include "common/text/number_text.h"
#include "engine/service/exchange/kraken_sign.h"
#include "engine/tools/test_exchange/exchange.h"

namespace qm::test_exchange {
namespace {

// Refusals by the exchange keep HTTP status 200 and are told apart by a filled "error" list; the
// callers here pass 404 for an unknown method.
Answer error_answer(const std::string& text, int status = 200) {
  Json j = Json::object();
  j["error"] = Json::array({text});
  return {status, text::dump(j)};
}

Answer result_answer(Json result) {
  Json j = Json::object();
  // A good answer carries the list too, but empty, so a reader can test the same field in both
  // cases.
  j["error"] = Json::array();
  j["result"] = std::move(result);
  return {200, text::dump(j)};
}

std::optional<std::string> get(const std::vector<std::pair<std::string, std::string>>& params,
                               const std::string& name) {
  // The first field of that name wins. A missing field gives nullopt, which differs from one sent
  // empty.
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

// A price or amount the way the exchange writes it: plain decimals, no exponent.
std::string num(double v) {
  // The short text is used if it reads back as exactly the same number; otherwise 12 decimals were
  // too few and the fuller text is sent.
  std::string s = text::fixed_trim(v, 12);
  auto back = text::parse_double(s);
  return back && *back == v ? s : text::repr(v);
}

// "123" or "0.25": digits with an optional fraction.
std::optional<double> decimal(const std::string& s) {
  size_t dot = s.find('.');
  std::string_view whole(s.data(), dot == std::string::npos ? s.size() : dot);
  std::string_view frac = dot == std::string::npos ? std::string_view() : std::string_view(s).substr(dot + 1);
  auto digits = [](std::string_view d) { return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  // Stricter than the number parser: signs, exponents, spaces, ".5" and "5." are all refused
  // before it is called.
  if (whole.empty() || !digits(whole) || (dot != std::string::npos && (frac.empty() || !digits(frac))))
    return std::nullopt;
  return text::parse_double(s);
}

int decimals_in(const std::string& s) {
  size_t dot = s.find('.');
  if (dot == std::string::npos) return 0;
  // Zeros at the end don't count: "1.500" has one decimal and "2.00" has none, because there the
  // last character that isn't a zero is the dot itself.
  size_t end = s.find_last_not_of('0');
  return end <= dot ? 0 : static_cast<int>(end - dot);
}

std::optional<int64_t> whole_number(const std::string& s, int64_t lo, int64_t hi) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  // One leading minus is allowed, but not alone; a plus sign or a space fails the digit check.
  // Both bounds belong to the accepted range.
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size() || !std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t v = std::stoll(s);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

bool hex_digits(std::string_view s) {
  // An empty text passes, so callers check the length as well.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A client order id: a long UUID, 32 hex digits, or free ASCII text of up to 18 characters.
bool good_cl_ord_id(const std::string& s) {
  if (s.size() == 36) {
    // The four dashes must stand at the usual places, and 32 hex digits must remain once all
    // dashes are removed, so a fifth dash is refused.
    for (size_t dash : {8u, 13u, 18u, 23u})
      if (s[dash] != '-') return false;
    std::string compact;
    for (char c : s)
      if (c != '-') compact += c;
    return compact.size() == 32 && hex_digits(compact);
  }
  if (s.size() == 32 && hex_digits(s)) return true;
  // Spaces, control characters and bytes outside ASCII are refused, as is the empty text. A
  // 32-character id that isn't hex also fails here, on its length.
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 127; });
}

std::string rfc1123(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // The zone is written as fixed text, so the time must be broken down in UTC.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %y %H:%M:%S +0000", &tm);
  return buf;
}

// Doubles as the list of private calls: nullptr means the call doesn't exist. The "open|closed"
// text is no permission of its own; handle reads it as either of the two.
const char* permission_of(const std::string& name) {
  if (name == "Balance") return "funds";
  if (name == "OpenOrders") return "open";
  if (name == "ClosedOrders" || name == "TradesHistory") return "closed";
  if (name == "QueryOrders") return "open|closed";
  if (name == "AddOrder") return "trade";
  if (name == "CancelOrder") return "cancel";
  return nullptr;
}

}  // namespace

Answer TestExchange::handle(const std::string& method, const std::string& path, const std::string& query,
                            const std::string& body, const std::string& api_key, const std::string& api_sign) {
  // Held for the whole call, so calls are answered one at a time. The mutex can't be locked twice
  // by one thread, so nothing reached from here may use the public methods that lock it.
  std::lock_guard<std::mutex> lock(mu_);
  static const std::string PUBLIC = "/0/public/", PRIVATE = "/0/private/";
  if (path.rfind(PUBLIC, 0) == 0) {
    auto params = form_decode(method == "GET" ? query : body);
    if (!params) return error_answer("EGeneral:Invalid arguments");
    return public_call(path.substr(PUBLIC.size()), *params);
  }
  if (path.rfind(PRIVATE, 0) != 0) return error_answer("EGeneral:Unknown method", 404);
  std::string name = path.substr(PRIVATE.size());
  const char* needs = permission_of(name);
  if (!needs) return error_answer("EGeneral:Unknown method", 404);
  if (method != "POST") return error_answer("EGeneral:Invalid arguments");

  auto key = keys_.find(api_key);
  if (api_key.empty() || key == keys_.end()) return error_answer("EAPI:Invalid key");
  // Decoded before the signature check because the nonce is needed to compute the signature, so a
  // body that can't be decoded is answered as bad arguments.
  auto params = form_decode(body);
  if (!params) return error_answer("EGeneral:Invalid arguments");
  std::string nonce = get(*params, "nonce").value_or("");
  // Signed over the raw body as received; building it again from the decoded fields could change
  // the escapes and break a good signature.
  std::string expected = kraken::signature(key->second.secret, path, nonce, body);
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // texts. It takes the same time wherever they differ.
  if (api_sign.size() != expected.size() || CRYPTO_memcmp(api_sign.data(), expected.data(), expected.size()) != 0)
    return error_answer("EAPI:Invalid signature");
  auto n = whole_number(nonce, 1, INT64_MAX);
  // The nonce must be above the last one, so a repeated call is refused. A new key starts at 0 and
  // accepts 1.
  if (!n || static_cast<uint64_t>(*n) <= key->second.last_nonce) return error_answer("EAPI:Invalid nonce");
  // Stored after the signature has matched, so a badly signed call can't use up nonces. It comes
  // before the permission check, so a call that is then denied has spent its nonce.
  key->second.last_nonce = static_cast<uint64_t>(*n);

  const auto& perms = key->second.permissions;
  auto has = [&](const char* p) { return std::find(perms.begin(), perms.end(), p) != perms.end(); };
  bool allowed = std::string(needs) == "open|closed" ? (has("open") || has("closed")) : has(needs);
  if (!allowed) return error_answer("EGeneral:Permission denied");
  return private_call(name, *params, key->second.account);
}

Answer TestExchange::public_call(const std::string& name, const Params& params) {
  if (name == "Time") {
    auto t = whole_seconds(*clock_);
    Json r = Json::object();
    r["unixtime"] = t;
    r["rfc1123"] = rfc1123(t);
    return result_answer(r);
  }
  if (name != "Ticker" && name != "OHLC" && name != "AssetPairs") return error_answer("EGeneral:Unknown method", 404);

  auto pair_param = get(params, "pair");
  if (name == "AssetPairs") {
    Json r = Json::object();
    if (!pair_param) {
      for (const auto& p : pairs_) r[p.key] = p.rules;
      return result_answer(r);
    }
    size_t pos = 0;
    // An empty name is looked up like any other, so an empty parameter or a comma at the end fails
    // the whole call.
    while (pos <= pair_param->size()) {
      size_t comma = pair_param->find(',', pos);
      std::string one = pair_param->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      const PairDef* p = find_pair(one);
      // The slash form such as "BTC/USD" is known to find_pair for the control methods, but the
      // REST calls refuse it.
      if (!p || one == p->pair) return error_answer("EQuery:Unknown asset pair");
      r[p->key] = p->rules;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return result_answer(r);
  }

  if (!pair_param) return error_answer("EGeneral:Invalid arguments:pair");
  const PairDef* p = find_pair(*pair_param);
  if (!p || *pair_param == p->pair) return error_answer("EQuery:Unknown asset pair");

  if (name == "Ticker") {
    const Market& m = markets_[p->key];
    // set_price sets last, bid and ask together, so a market with a last price has the other two,
    // and they can be read below without a check.
    if (!m.last) return error_answer("EService:Unavailable");
    Json e = Json::object();
    e["a"] = Json::array({num(*m.ask), "1", "1.000"});
    e["b"] = Json::array({num(*m.bid), "1", "1.000"});
    e["c"] = Json::array({num(*m.last), "0.00100000"});
    e["v"] = Json::array({"0.00000000", "0.00000000"});
    e["p"] = Json::array({num(*m.last), num(*m.last)});
    e["t"] = Json::array({0, 0});
    e["l"] = Json::array({num(*m.last), num(*m.last)});
    e["h"] = Json::array({num(*m.last), num(*m.last)});
    e["o"] = num(*m.last);
    Json r = Json::object();
    r[p->key] = e;
    return result_answer(r);
  }

  // OHLC: up to the 720 newest candles, those after `since` when given.
  auto interval = whole_number(get(params, "interval").value_or("1"), 1, 21600);
  static const int SIZES[] = {1, 5, 15, 30, 60, 240, 1440, 10080, 21600};
  // The size must be in the list as well as in range: 60 is accepted, 45 is not.
  if (!interval || std::find(std::begin(SIZES), std::end(SIZES), *interval) == std::end(SIZES))
    return error_answer("EGeneral:Invalid arguments:interval");
  std::optional<int64_t> since;
  if (auto s = get(params, "since")) {
    since = whole_number(*s, 0, INT64_MAX);
    if (!since) return error_answer("EGeneral:Invalid arguments:since");
  }
  const Candles* series = nullptr;
  for (const auto& [k, v] : candles_)
    if (k.first == p->key && k.second == *interval) series = &v;
  Json rows = Json::array();
  int64_t last = 0;
  if (series) {
    // The cut to 720 comes before the test against since, so an old since can't reach further
    // back.
    size_t from = series->size() > 720 ? series->size() - 720 : 0;
    for (size_t i = from; i < series->size(); ++i) {
      const Candle& c = (*series)[i];
      // A candle that starts exactly at since is left out.
      if (since && c.t <= *since) continue;
      // The close is sent twice, the second time in the place of the average price, since the
      // average isn't worked out here.
      rows.push_back(Json::array({c.t, num(c.o), num(c.h), num(c.l), num(c.c), num(c.c), text::fixed(c.v, 8), 1}));
    }
    // The last candle is still forming, so the one before it is named. With candles at 100, 200
    // and 300 the answer is 200, and asking again with since=200 returns the one at 300 once more.
    // Fewer than two candles give 0.
    if (series->size() >= 2) last = (*series)[series->size() - 2].t;
  }
  Json r = Json::object();
  r[p->key] = rows;
  r["last"] = last;
  return result_answer(r);
}

Json TestExchange::orders_where(const std::string& account, bool open, const Params& params) const {
  auto userref = get(params, "userref");
  auto cl_ord_id = get(params, "cl_ord_id");
  bool trades = get(params, "trades").value_or("") == "true";
  auto start = get(params, "start");
  std::optional<double> after;
  // A start that isn't a number sets no bound instead of failing the call.
  if (start) after = text::parse_double(*start);
  // The pointers stay good because the caller holds the lock and no order is added during the
  // search.
  std::vector<const Order*> picked;
  for (const auto& o : orders_) {
    if (o.account != account || (o.status == "open") != open) continue;
    if (userref && (!o.userref || std::to_string(*o.userref) != *userref)) continue;
    if (cl_ord_id && o.cl_ord_id != *cl_ord_id) continue;
    if (after && o.closetm <= *after) continue;
    picked.push_back(&o);
  }
  Json out = Json::object();
  if (open) {
    for (const Order* o : picked) out[o->txid] = order_json(*o, trades);
    return out;
  }
  // Ended orders: the newest first, one page of 50.
  std::stable_sort(picked.begin(), picked.end(), [](const Order* a, const Order* b) { return a->closetm > b->closetm; });
  for (size_t i = 0; i < picked.size() && i < 50; ++i) out[picked[i]->txid] = order_json(*picked[i], trades);
  return out;
}

Answer TestExchange::private_call(const std::string& name, const Params& params, const std::string& account) {
  if (name == "Balance") {
    Json r = Json::object();
    // Assets starting with Z, such as ZUSD, are written with 4 decimals and the others with 10.
    for (const auto& [acc, assets] : accounts_)
      if (acc == account)
        for (const auto& [asset, amount] : assets) r[asset] = text::fixed(amount, asset[0] == 'Z' ? 4 : 10);
    return result_answer(r);
  }
  if (name == "OpenOrders") {
    Json r = Json::object();
    r["open"] = orders_where(account, true, params);
    return result_answer(r);
  }
  if (name == "ClosedOrders") {
    Json r = Json::object();
    r["closed"] = orders_where(account, false, params);
    r["count"] = r["closed"].size();
    return result_answer(r);
  }
  if (name == "QueryOrders") {
    auto txids = get(params, "txid");
    if (!txids || txids->empty()) return error_answer("EGeneral:Invalid arguments:txid");
    bool trades = get(params, "trades").value_or("") == "true";
    Json r = Json::object();
    size_t pos = 0;
    while (true) {
      size_t comma = txids->find(',', pos);
      std::string id = txids->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      const Order* o = find_order(id);
      // Another account's order gets the same answer as an unknown id. One such id fails the whole
      // call, and no partial result is returned.
      if (!o || o->account != account) return error_answer("EOrder:Invalid order");
      r[id] = order_json(*o, trades);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    // Counted on the result, which is keyed by id, so an id sent twice counts once.
    if (r.size() > 50) return error_answer("EGeneral:Invalid arguments:txid");
    return result_answer(r);
  }
  if (name == "TradesHistory") {
    Json trades = Json::object();
    // Trades exist as ids on their orders, so each entry is put together from the order; an order
    // with several fills gives several entries.
    for (const auto& o : orders_) {
      if (o.account != account || o.trades.empty()) continue;
      for (const auto& t : o.trades) {
        Json e = Json::object();
        e["ordertxid"] = o.txid;
        e["pair"] = find_pair(o.pair)->altname;
        e["type"] = o.side;
        e["ordertype"] = o.ordertype;
        trades[t] = e;
      }
    }
    Json r = Json::object();
    r["count"] = trades.size();
    r["trades"] = trades;
    return result_answer(r);
  }
  // handle lets through only names that permission_of knows, so the one left after this line is
  // CancelOrder. A new private call needs its own branch above.
  if (name == "AddOrder") return add_order(params, account);
  return cancel_order(params, account);
}

// All refusals come before the order is stored, so a refused order leaves orders, balances and the
// id counter as they were. What passes is then stored and, depending on its type and the touch,
// filled, ended or left resting.
Answer TestExchange::add_order(const Params& params, const std::string& account) {
  auto pair_param = get(params, "pair");
  if (!pair_param) return error_answer("EGeneral:Invalid arguments:pair");
  const PairDef* p = find_pair(*pair_param);
  if (!p || *pair_param == p->pair) return error_answer("EQuery:Unknown asset pair");
  Order o;
  o.pair = p->key;
  o.account = account;
  o.side = get(params, "type").value_or("");
  if (o.side != "buy" && o.side != "sell") return error_answer("EGeneral:Invalid arguments:type");
  o.ordertype = get(params, "ordertype").value_or("");
  if (o.ordertype != "limit" && o.ordertype != "market" && o.ordertype != "stop-loss")
    return error_answer("EGeneral:Invalid arguments:ordertype");
  auto volume = decimal(get(params, "volume").value_or(""));
  if (!volume || *volume <= 0) return error_answer("EGeneral:Invalid arguments:volume");
  o.volume = *volume;
  int pair_decimals = p->rules.value("pair_decimals", 1);
  if (o.ordertype != "market") {
    auto price_text = get(params, "price");
    auto price = decimal(price_text.value_or(""));
    if (!price || *price <= 0) return error_answer("EGeneral:Invalid arguments:price");
    // Counted on the text as sent, since a double no longer shows how many decimals were written.
    // With one decimal allowed, "50000.10" passes and "50000.15" is refused.
    if (decimals_in(*price_text) > pair_decimals)
      return error_answer("EOrder:Invalid price:" + p->altname + " price can only be specified up to " +
                          std::to_string(pair_decimals) + " decimals.");
    o.price = *price;
  }
  bool post = false;
  if (auto flags = get(params, "oflags")) {
    o.oflags = *flags;
    size_t pos = 0;
    while (true) {
      size_t comma = flags->find(',', pos);
      std::string f = flags->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      // "post" on an order that isn't a limit order falls through to the error below, as does an
      // empty flag. The other accepted flags are kept and shown again but don't change how the
      // order is booked.
      if (f == "post" && o.ordertype == "limit")
        post = true;
      else if (f != "fciq" && f != "fcib" && f != "nompp")
        return error_answer("EGeneral:Invalid arguments:oflags");
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  if (auto userref = get(params, "userref")) {
    o.userref = whole_number(*userref, INT32_MIN, INT32_MAX);
    if (!o.userref) return error_answer("EGeneral:Invalid arguments:userref");
  }
  if (auto cl = get(params, "cl_ord_id")) {
    // An order may carry a client id or a userref, not both.
    if (!good_cl_ord_id(*cl) || o.userref) return error_answer("EGeneral:Invalid arguments:cl_ord_id");
    // Only open orders of the same account are compared, so an id is free again once its order has
    // ended.
    for (const auto& other : orders_)
      if (other.account == account && other.status == "open" && other.cl_ord_id == *cl)
        return error_answer("EOrder:Duplicate cl_ord_id");
    o.cl_ord_id = *cl;
  }
  auto ordermin = text::parse_double(p->rules.value("ordermin", std::string("0")));
  // A minimum removed from the pair's rules reads as 0 and so refuses nothing.
  if (ordermin && o.volume < *ordermin) return error_answer("EOrder:Order minimum not met");

  Market& m = markets_[p->key];
  // The price on the other side of the market: a buy meets the ask, a sell the bid. It stays empty
  // until the pair's first price is set.
  std::optional<double> touch = o.side == "buy" ? m.ask : m.bid;
  double reference = o.ordertype == "market" ? touch.value_or(0) : o.price;
  auto costmin = text::parse_double(p->rules.value("costmin", std::string("0")));
  // The least value is tested at the order's own price, or at the touch for a market order: 0.0001
  // at 4000 is worth 0.4, below a costmin of 0.5. A market order without a price skips this test
  // and is refused on the next line.
  if (costmin && reference > 0 && o.volume * reference < *costmin) return error_answer("EOrder:Cost minimum not met");
  if (o.ordertype == "market" && (!touch || *touch <= 0)) return error_answer("EService:Unavailable");

  Json descr = Json::object();
  descr["order"] = describe(o);
  Json r = Json::object();
  r["descr"] = descr;
  std::string validate = get(params, "validate").value_or("");
  // A trial run ends here, after all checks but before an id is drawn, and its answer has no txid.
  if (validate == "true" || validate == "1") return result_answer(r);

  o.txid = new_id('O');
  o.opentm = clock_->now();
  // The position must be taken before the order is added, while the size still equals the index it
  // will get.
  order_index_[o.txid] = orders_.size();
  orders_.push_back(o);
  // Taken after the order is added, since growing the list may move it. The branches below must
  // change this stored order and not the local copy.
  Order& placed = orders_.back();
  if (placed.ordertype == "market") {
    book(placed, placed.volume, *touch, fees_.taker);
  } else if (placed.ordertype == "limit" && touch) {
    // A buy at 101 with the ask at 100 crosses, and so does one at exactly 100.
    bool crosses = placed.side == "buy" ? *touch <= placed.price : *touch >= placed.price;
    // A post-only order that would fill at once ends without a trade. It stays on record as
    // canceled, and the call still succeeds and returns its id.
    if (crosses && post) {
      placed.status = "canceled";
      placed.reason = "Post only order";
      placed.closetm = clock_->now();
    } else if (crosses) {
      // An order that crosses on arrival fills whole at the touch, which is as good as its limit
      // or better, and pays the taker rate. One that doesn't cross rests until match fills it.
      book(placed, placed.volume, *touch, fees_.taker);
    }
  } else if (placed.ordertype == "stop-loss") {
    // Matching runs at once because the last price may already be past the stop; otherwise the
    // order would wait for the next set_price.
    match(p->key);
  }
  r["txid"] = Json::array({placed.txid});
  return result_answer(r);
}

Answer TestExchange::cancel_order(const Params& params, const std::string& account) {
  auto id = get(params, "txid");
  if (!id || id->empty()) return error_answer("EGeneral:Invalid arguments:txid");
  // A whole number in range may also be a userref; for other texts this is empty and that
  // comparison is skipped.
  auto userref = whole_number(*id, INT32_MIN, INT32_MAX);
  int count = 0;
  for (auto& o : orders_) {
    if (o.account != account || o.status != "open") continue;
    // The id may be the exchange's, the client's or a userref. Several open orders can share a
    // userref, so the loop goes on after a hit and the count can be above 1.
    bool hit = o.txid == *id || (!o.cl_ord_id.empty() && o.cl_ord_id == *id) || (userref && o.userref == userref);
    if (!hit) continue;
    o.status = "canceled";
    o.reason = "User requested";
    o.closetm = clock_->now();
    ++count;
  }
  // Orders that have already ended are passed over above, so cancelling one a second time also
  // ends here.
  if (count == 0) return error_answer("EOrder:Unknown order");
  Json r = Json::object();
  r["count"] = count;
  return result_answer(r);
}

}  // namespace qm::test_exchange
