// TestExchange: the pair table, accounts, prices and the order book (resting, filling,
// triggering, ending). The REST calls themselves are in exchange_api.cc.
#include "engine/tools/test_exchange/exchange.h"

#include <algorithm>
#include <cmath>

#include "engine/core/errors.h"
#include "common/text/number_text.h"
#include "common/base64.h"

namespace qm::test_exchange {
namespace {

// Builds the entry that AssetPairs answers with. It is more than display: order checks and order
// texts read pair_decimals, ordermin and costmin back from it, so a later change to the entry
// changes which orders are accepted.
Json pair_rules(const std::string& altname, const std::string& wsname, const std::string& base,
                int pair_decimals, const std::string& ordermin) {
  Json j = Json::object();
  j["altname"] = altname;
  j["wsname"] = wsname;
  j["aclass_base"] = "currency";
  j["base"] = base;
  j["aclass_quote"] = "currency";
  j["quote"] = "ZUSD";
  j["lot"] = "unit";
  j["cost_decimals"] = 5;
  j["pair_decimals"] = pair_decimals;
  j["lot_decimals"] = 8;
  j["lot_multiplier"] = 1;
  j["fee_volume_currency"] = "ZUSD";
  j["ordermin"] = ordermin;
  j["costmin"] = "0.5";
  // The smallest price step follows from the decimals: 1 gives "0.1" and 5 gives "0.00001".
  j["tick_size"] = text::fixed(std::pow(10.0, -pair_decimals), pair_decimals);
  j["status"] = "online";
  return j;
}

// The SplitMix64 mixing step. Each operation in it can be undone, so different inputs give
// different outputs, which new_id relies on for ids that don't repeat.
uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

// Fields are cut apart before they are decoded, so an escaped "&" or "=" stays inside its value.
// Order and repeated names are kept, empty parts as in "a=1&&b=2" are skipped, and a name without
// "=" gets an empty value. One bad escape fails the whole text.
std::optional<std::vector<std::pair<std::string, std::string>>> form_decode(const std::string& text) {
  auto decode = [](std::string_view s) -> std::optional<std::string> {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c == '+') {
        out += ' ';
      } else if (c == '%') {
        // Two characters must follow the percent sign: "%4" at the end of the text is refused,
        // while "%41" gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= s.size()) return std::nullopt;
        auto hex = [](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'A' && h <= 'F') return h - 'A' + 10;
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          return -1;
        };
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
      } else {
        out += c;
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t amp = text.find('&', pos);
    std::string_view part(text.data() + pos, (amp == std::string::npos ? text.size() : amp) - pos);
    if (!part.empty()) {
      // The first "=" ends the name, and later ones belong to the value, as in "a=b=c".
      size_t eq = part.find('=');
      auto name = decode(part.substr(0, eq));
      auto value = decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
      if (!name || !value) return std::nullopt;
      out.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// The clock is borrowed, so one passed in must outlive this object.
TestExchange::TestExchange(Clock* clock) : clock_(clock ? clock : &SystemClock::instance()) {
  struct Row {
    const char *pair, *altname, *key, *base, *wsname;
    int decimals;
    const char* ordermin;
  };
  const Row rows[] = {
      {"BTC/USD", "XBTUSD", "XXBTZUSD", "XXBT", "XBT/USD", 1, "0.0001"},
      {"ETH/USD", "ETHUSD", "XETHZUSD", "XETH", "ETH/USD", 2, "0.002"},
      {"SOL/USD", "SOLUSD", "SOLUSD", "SOL", "SOL/USD", 2, "0.02"},
      {"XRP/USD", "XRPUSD", "XXRPZUSD", "XXRP", "XRP/USD", 5, "2"},
      {"ADA/USD", "ADAUSD", "ADAUSD", "ADA", "ADA/USD", 6, "5"},
      {"LINK/USD", "LINKUSD", "LINKUSD", "LINK", "LINK/USD", 5, "0.2"},
      {"DOGE/USD", "XDGUSD", "XDGUSD", "XXDG", "XDG/USD", 7, "20"},
      {"LTC/USD", "LTCUSD", "XLTCZUSD", "XLTC", "LTC/USD", 2, "0.05"},
      {"AVAX/USD", "AVAXUSD", "AVAXUSD", "AVAX", "AVAX/USD", 2, "0.1"},
      {"DOT/USD", "DOTUSD", "DOTUSD", "DOT", "DOT/USD", 4, "0.2"},
  };
  // The pair table is filled here and not resized afterwards, so pointers from find_pair stay good
  // for the object's life.
  for (const auto& r : rows)
    pairs_.push_back({r.pair, r.altname, r.key, r.base, pair_rules(r.altname, r.wsname, r.base, r.decimals, r.ordermin)});
}

// --- lookups ---

TestExchange::PairDef* TestExchange::find_pair(const std::string& name) {
  for (auto& p : pairs_) {
    // The exchange also takes "DOGEUSD" for its "XDGUSD".
    if (name == p.pair || name == p.altname || name == p.key || (p.altname == "XDGUSD" && name == "DOGEUSD"))
      return &p;
  }
  return nullptr;
}

const TestExchange::PairDef* TestExchange::find_pair(const std::string& name) const {
  // The cast is sound because the lookup changes nothing; it keeps the matching of names in one
  // place.
  return const_cast<TestExchange*>(this)->find_pair(name);
}

TestExchange::Order* TestExchange::find_order(const std::string& txid) {
  // The index holds positions rather than pointers because orders_ moves its elements when it
  // grows. Orders are not removed when they end, so a position stays right, but a returned pointer
  // lasts only until the next order is added.
  auto it = order_index_.find(txid);
  return it == order_index_.end() ? nullptr : &orders_[it->second];
}

const TestExchange::Order* TestExchange::find_order(const std::string& txid) const {
  return const_cast<TestExchange*>(this)->find_order(txid);
}

std::string TestExchange::new_id(char prefix) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Both kinds of id draw on one counter, with even inputs for orders and odd ones for trades:
  // counter 5 gives 10 for 'O' and 11 for 'T'. No random source is involved, so the same run of
  // calls gives the same ids.
  uint64_t bits = splitmix(++id_counter_ * 2 + (prefix == 'O' ? 0 : 1));
  std::string id(1, prefix);
  for (int i = 0; i < 16; ++i) {
    // Dashes split the 16 characters into 5, 5 and 6 after the prefix, 19 characters in all.
    if (i == 5 || i == 10) id += '-';
    id += ALPHABET[bits & 31];
    bits >>= 4;  // overlapping windows: 16 characters from 64 bits
  }
  return id;
}

// Finds the amount, adding the account and the asset at zero when they are new. A later call may
// grow either list and leave the reference dangling, so use it within the same statement, as book
// does.
double& TestExchange::balance_ref(const std::string& account, const std::string& asset) {
  auto acc = std::find_if(accounts_.begin(), accounts_.end(), [&](const auto& a) { return a.first == account; });
  if (acc == accounts_.end()) {
    accounts_.push_back({account, {}});
    acc = accounts_.end() - 1;
  }
  auto& assets = acc->second;
  auto it = std::find_if(assets.begin(), assets.end(), [&](const auto& a) { return a.first == asset; });
  if (it == assets.end()) {
    assets.push_back({asset, 0.0});
    return assets.back().second;
  }
  return it->second;
}

// --- set-up and control ---

void TestExchange::add_key(const KeySpec& spec) {
  // All checks run before the key table is touched, so a refused spec leaves an existing key as it
  // was.
  if (spec.key.empty()) throw ValueError("empty key");
  auto secret = base64_decode(spec.secret);
  if (!secret) throw ValueError("secret is not base64");
  for (const auto& p : spec.permissions)
    if (std::find(ALL_PERMISSIONS.begin(), ALL_PERMISSIONS.end(), p) == ALL_PERMISSIONS.end())
      throw ValueError("unknown permission " + p);
  std::lock_guard<std::mutex> lock(mu_);
  // Replacing a key also sets its last nonce back to 0, so nonces used before are accepted again.
  keys_[spec.key] = Key{*secret, spec.permissions, spec.account, 0};
}

void TestExchange::set_balance(const std::string& account, const std::string& asset, double amount) {
  std::lock_guard<std::mutex> lock(mu_);
  balance_ref(account, asset) = amount;
}

double TestExchange::balance(const std::string& account, const std::string& asset) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Searches without balance_ref, which would add the missing asset and make it show up in later
  // Balance answers.
  for (const auto& [name, assets] : accounts_)
    if (name == account)
      for (const auto& [a, amount] : assets)
        if (a == asset) return amount;
  return 0.0;
}

void TestExchange::set_fees(FeeRates rates) {
  std::lock_guard<std::mutex> lock(mu_);
  fees_ = rates;
}

void TestExchange::set_price(const std::string& pair, double last, std::optional<double> bid,
                             std::optional<double> ask, std::optional<double> liquidity) {
  std::lock_guard<std::mutex> lock(mu_);
  const PairDef* p = find_pair(pair);
  if (!p) throw ValueError("unknown pair " + pair);
  // Checked before the market is changed, so a refused call leaves the old prices standing. Zero
  // is allowed.
  for (double v : {last, bid.value_or(last), ask.value_or(last), liquidity.value_or(0)})
    if (!std::isfinite(v) || v < 0) throw ValueError("prices and liquidity must be finite and not negative");
  Market& m = markets_[p->key];
  m.last = last;
  m.bid = bid.value_or(last);
  m.ask = ask.value_or(last);
  // Replaces what was left of the earlier liquidity; leaving the argument out lifts the limit.
  m.liquidity = liquidity;
  match(p->key);
}

Candles& TestExchange::series_of(const std::string& pair, int interval) {
  const PairDef* p = find_pair(pair);
  if (!p) throw ValueError("unknown pair " + pair);
  // Series are stored under the pair's key, so "BTC/USD" and "XBTUSD" reach the same candles.
  for (auto& [k, v] : candles_)
    if (k.first == p->key && k.second == interval) return v;
  return candles_.emplace_back(std::pair{p->key, interval}, Candles{}).second;
}

void TestExchange::set_candles(const std::string& pair, int interval, Candles candles) {
  std::lock_guard<std::mutex> lock(mu_);
  series_of(pair, interval) = std::move(candles);
}

void TestExchange::append_candles(const std::string& pair, int interval, Candles candles) {
  std::lock_guard<std::mutex> lock(mu_);
  Candles& series = series_of(pair, interval);
  // The candle that was last so far is kept, not replaced, and counts as finished once others
  // follow it.
  series.insert(series.end(), candles.begin(), candles.end());
}

void TestExchange::set_pair_rules(const std::string& pair, const Json& rules) {
  std::lock_guard<std::mutex> lock(mu_);
  PairDef* p = find_pair(pair);
  if (!p) throw ValueError("unknown pair " + pair);
  if (!rules.is_object()) throw ValueError("rules must be an object");
  // Fields not named keep their values. Only the entry changes: the names find_pair matches are
  // separate members, so a new "altname" here does not change how the pair is found.
  for (auto it = rules.begin(); it != rules.end(); ++it) {
    if (it.value().is_null())
      p->rules.erase(it.key());
    else
      p->rules[it.key()] = it.value();
  }
}

void TestExchange::fill(const std::string& txid, std::optional<double> volume, std::optional<double> price) {
  std::lock_guard<std::mutex> lock(mu_);
  Order* o = find_order(txid);
  if (!o || o->status != "open") throw ValueError("no open order " + txid);
  double left = o->volume - o->vol_exec;
  // Asking for more than is left fills the rest: of 1.0 with 0.4 already done, a request for 2
  // books 0.6.
  double vol = std::min(volume.value_or(left), left);
  if (!std::isfinite(vol) || vol <= 0) throw ValueError("fill volume must be positive");
  double px = 0;
  // A price given by the caller is taken without comparing it to the limit or the market.
  if (price) {
    px = *price;
  } else if (o->ordertype == "market") {
    const Market& m = markets_[o->pair];
    px = (o->side == "buy" ? m.ask : m.bid).value_or(0);
  } else {
    px = o->price;
  }
  if (!std::isfinite(px) || px <= 0) throw ValueError("fill price must be positive");
  // A limit order is charged as a maker here even if it would cross the market; the other types
  // pay the taker rate.
  book(*o, vol, px, o->ordertype == "limit" ? fees_.maker : fees_.taker);
}

void TestExchange::cancel(const std::string& txid, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  Order* o = find_order(txid);
  if (!o || o->status != "open") throw ValueError("no open order " + txid);
  // What was filled before stays booked, and there is nothing to release, since an open order
  // holds back no balance.
  o->status = "canceled";
  o->reason = reason;
  o->closetm = clock_->now();
}

Json TestExchange::order(const std::string& txid) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Order* o = find_order(txid);
  return o ? order_json(*o, true) : Json();
}

std::vector<std::string> TestExchange::order_ids() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& o : orders_) out.push_back(o.txid);
  return out;
}

// --- the order book ---

void TestExchange::book(Order& o, double vol, double px, double rate) {
  // The one place where orders move money, with the fee taken in dollars on both sides. Buying 2
  // at 100 with a rate of 0.0025 has a value of 200 and a fee of 0.5: the account pays 200.5 and
  // gains 2 of the base asset. The same sale brings in 199.5.
  double value = vol * px;
  double fee = value * rate;
  o.vol_exec += vol;
  o.cost += value;
  o.fee += fee;
  o.trades.push_back(new_id('T'));
  const PairDef* p = find_pair(o.pair);
  if (o.side == "buy") {
    balance_ref(o.account, "ZUSD") -= value + fee;
    balance_ref(o.account, p->base) += vol;
  } else {
    balance_ref(o.account, p->base) -= vol;
    balance_ref(o.account, "ZUSD") += value - fee;
  }
  // Partial fills add up with rounding: ten fills of 0.1 sum to just under 1. Without the small
  // tolerance such an order would stay open for good.
  if (o.vol_exec >= o.volume * (1 - 1e-12)) {
    o.status = "closed";
    o.closetm = clock_->now();
  }
}

void TestExchange::match(const std::string& key) {
  Market& m = markets_[key];
  // Runs from the oldest order to the newest, so earlier orders get the liquidity first. Booking a
  // fill adds no order, so the loop's references hold.
  for (auto& o : orders_) {
    if (o.pair != key || o.status != "open") continue;
    double left = o.volume - o.vol_exec;
    if (o.ordertype == "limit") {
      bool crossed = o.side == "buy" ? (m.ask && *m.ask <= o.price) : (m.bid && *m.bid >= o.price);
      if (!crossed) continue;
      // With a liquidity of 1 and two crossing orders of 0.6, the first fills whole and the second
      // gets 0.4, staying open with 0.2. The amount is used up in the market itself, so a later
      // match at the same prices finds only the remainder.
      double vol = m.liquidity ? std::min(left, *m.liquidity) : left;
      if (vol <= 0) continue;
      if (m.liquidity) *m.liquidity -= vol;
      // A resting order fills at its own limit, even when the market has moved past it.
      book(o, vol, o.price, fees_.maker);
    } else if (o.ordertype == "stop-loss") {
      // Stops watch the last price, not bid or ask: a sell triggers when it falls to the stop, a
      // buy when it rises to it.
      bool triggered = o.side == "sell" ? (m.last && *m.last <= o.price) : (m.last && *m.last >= o.price);
      if (!triggered) continue;
      // A triggered stop becomes a market order and fills whole at the touch.
      std::optional<double> px = o.side == "sell" ? m.bid : m.ask;
      // Without a usable touch the stop stays open and is tried again at the next match. Liquidity
      // does not limit this fill.
      if (px && *px > 0) book(o, left, *px, fees_.taker);
    }
  }
}

std::string TestExchange::describe(const Order& o) const {
  const PairDef* p = find_pair(o.pair);
  // The fallback of 1 applies when the field was removed from the pair's rules.
  int decimals = p->rules.value("pair_decimals", 1);
  // Gives texts such as "buy 0.50000000 XBTUSD @ limit 50000.0". It needs no id, so add_order can
  // call it before the order is stored.
  std::string out = o.side + " " + text::fixed(o.volume, 8) + " " + p->altname + " @ ";
  if (o.ordertype == "market") return out + "market";
  if (o.ordertype == "stop-loss") return out + "stop loss " + text::fixed(o.price, decimals);
  return out + "limit " + text::fixed(o.price, decimals);
}

Json TestExchange::order_json(const Order& o, bool with_trades) const {
  auto amount = [](double v) { return text::fixed_trim(v, 10); };
  const PairDef* p = find_pair(o.pair);
  int decimals = p->rules.value("pair_decimals", 1);
  Json j = Json::object();
  j["refid"] = nullptr;
  j["userref"] = o.userref ? Json(*o.userref) : Json(nullptr);
  if (!o.cl_ord_id.empty()) j["cl_ord_id"] = o.cl_ord_id;
  j["status"] = o.status;
  j["reason"] = o.reason.empty() ? Json(nullptr) : Json(o.reason);
  j["opentm"] = o.opentm;
  // A closing time of 0 means the order is still open, and the field is left out.
  if (o.closetm > 0) j["closetm"] = o.closetm;
  j["starttm"] = 0;
  j["expiretm"] = 0;
  Json descr = Json::object();
  descr["pair"] = p->altname;
  descr["type"] = o.side;
  descr["ordertype"] = o.ordertype;
  descr["price"] = o.ordertype == "market" ? "0" : text::fixed(o.price, decimals);
  descr["price2"] = "0";
  descr["leverage"] = "none";
  descr["order"] = describe(o);
  descr["close"] = "";
  j["descr"] = descr;
  j["vol"] = text::fixed_trim(o.volume, 8);
  j["vol_exec"] = text::fixed_trim(o.vol_exec, 8);
  j["cost"] = amount(o.cost);
  j["fee"] = amount(o.fee);
  // The average over all fills: 1 at 100 and 1 at 110 cost 210, which gives 105. An order without
  // fills shows 0 instead of dividing by zero.
  j["price"] = amount(o.vol_exec > 0 ? o.cost / o.vol_exec : 0.0);
  j["stopprice"] = "0";
  j["limitprice"] = "0";
  j["misc"] = "";
  j["oflags"] = o.oflags;
  if (with_trades && !o.trades.empty()) j["trades"] = o.trades;
  return j;
}

}  // namespace qm::test_exchange
