/*
 * Turns the parsed JSON of one call into plain values, throwing at the first field that breaks a
 * rule, so a caller gets a complete value or none at all. The readers for pair-keyed answers first
 * pick out the pair's entry with single_entry. Numbers pass through amount, which whole, first_of,
 * decimals and optional_amount build on with their own limits and defaults. Nothing is kept
 * between calls, and `where` only labels the error text.
 */
#include "engine/service/exchange/kraken_answers.h"

#include <cmath>

#include "common/text/number_text.h"

namespace qm::kraken {
namespace {

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw KrakenError("bad answer on " + where + ": " + what);
}

// A number sent as text or as a JSON number; finite, and not negative when asked.
double amount(const Json& v, const std::string& where, const std::string& name, bool non_negative) {
  std::optional<double> d;
  if (v.is_string())
    d = text::parse_double(v.get<std::string>());
  else
    d = text::number(v);
  // Must come before the sign test: NaN < 0 is false, so NaN would pass as not negative.
  if (!d || !std::isfinite(*d)) bad(where, name + " is not a number");
  if (non_negative && *d < 0) bad(where, name + " is negative");
  return *d;
}

// A whole number sent as a JSON number (or as text, for the exchange's texts).
int64_t whole(const Json& v, const std::string& where, const std::string& name) {
  double d = amount(v, where, name, false);
  // Up to 9.0e15, just under 2^53, doubles hold whole numbers exactly and the cast to int64_t
  // cannot overflow. 12.0 passes, 12.5 fails.
  if (d != std::floor(d) || std::fabs(d) > 9.0e15) bad(where, name + " is not a whole number");
  return static_cast<int64_t>(d);
}

// The one entry of a result that is keyed by the exchange's pair name.
const Json& single_entry(const Json& result, const std::string& where, const char* skip = nullptr) {
  // Finds the pair by elimination, so callers need not know how the exchange spells its name.
  const Json* found = nullptr;
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (skip && it.key() == skip) continue;
    if (found) bad(where, "more than one pair in the answer");
    found = &it.value();
  }
  if (!found) bad(where, "no pair in the answer");
  // Refers into `result`, so it may be used only while `result` lives.
  return *found;
}

double first_of(const Json& entry, const char* key, const std::string& where) {
  if (!entry.contains(key) || !entry[key].is_array() || entry[key].empty())
    bad(where, std::string("ticker has no ") + key);
  return amount(entry[key][0], where, std::string("ticker ") + key, true);
}

// Absent or null gives the fallback. The range is checked on the 64-bit value, before narrowing to
// int could change it.
int decimals(const Json& entry, const char* key, int fallback, const std::string& where) {
  if (!entry.contains(key) || entry[key].is_null()) return fallback;
  int64_t d = whole(entry[key], where, key);
  if (d < 0 || d > 18) bad(where, std::string(key) + " is out of range");
  return static_cast<int>(d);
}

// Absent, null and empty text all read as 0, so callers cannot tell a missing amount from a real
// zero. Other text that is not a number still fails.
double optional_amount(const Json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || obj[key].is_null()) return 0.0;
  if (obj[key].is_string() && obj[key].get<std::string>().empty()) return 0.0;
  return amount(obj[key], where, key, true);
}

}  // namespace

int64_t read_server_time(const Json& result, const std::string& where) {
  if (!result.contains("unixtime")) bad(where, "no unixtime");
  int64_t t = whole(result["unixtime"], where, "unixtime");
  if (t < 0) bad(where, "unixtime is negative");
  return t;
}

Ticker read_ticker(const Json& result, const std::string& where) {
  const Json& entry = single_entry(result, where);
  if (!entry.is_object()) bad(where, "ticker entry is not an object");
  // The values are filled by position, so the order b, a, c must match the order of Ticker's
  // fields.
  return Ticker{first_of(entry, "b", where), first_of(entry, "a", where), first_of(entry, "c", where)};
}

Candles read_ohlc(const Json& result, const std::string& where) {
  // "last" sits beside the pair's rows; without skipping it, single_entry would count two pairs
  // and fail.
  const Json& rows = single_entry(result, where, "last");
  if (!rows.is_array()) bad(where, "candles are not a list");
  Candles out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    std::string name = "candle " + std::to_string(i);
    // Seven, because index 6 (volume) is the highest one read; longer rows pass.
    if (!row.is_array() || row.size() < 7) bad(where, name + " is not a candle row");
    // Stricter than whole, which would also take the time as text.
    if (!row[0].is_number()) bad(where, name + " time is not a number");
    Candle c;
    c.t = whole(row[0], where, name + " time");
    if (c.t < 0) bad(where, name + " time is negative");
    c.o = amount(row[1], where, name + " open", true);
    c.h = amount(row[2], where, name + " high", true);
    c.l = amount(row[3], where, name + " low", true);
    c.c = amount(row[4], where, name + " close", true);
    c.v = amount(row[6], where, name + " volume", true);
    // Equal times fail too: with 60, 120, 120 candle 2 is refused, and the whole answer with it.
    if (!out.empty() && c.t <= out.back().t) bad(where, name + " is not newer than the one before");
    out.push_back(c);
  }
  return out;
}

PairInfo read_pair_info(const Json& result, const std::string& where) {
  const Json& entry = single_entry(result, where);
  if (!entry.is_object()) bad(where, "pair entry is not an object");
  PairInfo info;
  info.ordermin = optional_amount(entry, "ordermin", where);
  info.lot_decimals = decimals(entry, "lot_decimals", 8, where);
  info.pair_decimals = decimals(entry, "pair_decimals", 1, where);
  info.costmin = optional_amount(entry, "costmin", where);
  return info;
}

Balances read_balance(const Json& result, const std::string& where) {
  Balances out;
  // Unlike prices, balances may be negative, and zero balances are kept in the list.
  for (auto it = result.begin(); it != result.end(); ++it)
    out.emplace_back(it.key(), amount(it.value(), where, "balance of " + it.key(), false));
  return out;
}

ExchangeOrder read_order(const Json& order, const std::string& where) {
  if (!order.is_object()) bad(where, "order is not an object");
  ExchangeOrder o;
  if (!order.contains("status") || !order["status"].is_string()) bad(where, "order has no status");
  o.status = order["status"].get<std::string>();
  // Status is the one required field, and a new status word must be added here before orders
  // carrying it can be read.
  if (o.status != "pending" && o.status != "open" && o.status != "closed" && o.status != "canceled" &&
      o.status != "expired")
    bad(where, "unknown order status " + o.status);
  o.vol = optional_amount(order, "vol", where);
  o.vol_exec = optional_amount(order, "vol_exec", where);
  o.cost = optional_amount(order, "cost", where);
  o.price = optional_amount(order, "price", where);
  o.fee = optional_amount(order, "fee", where);
  if (order.contains("reason") && !order["reason"].is_null()) {
    if (!order["reason"].is_string()) bad(where, "order reason is not a text");
    o.reason = order["reason"].get<std::string>();
  }
  if (order.contains("userref") && !order["userref"].is_null())
    o.userref = whole(order["userref"], where, "userref");
  if (order.contains("cl_ord_id") && !order["cl_ord_id"].is_null()) {
    if (!order["cl_ord_id"].is_string()) bad(where, "cl_ord_id is not a text");
    o.cl_ord_id = order["cl_ord_id"].get<std::string>();
  }
  // Lenient, unlike reason and cl_ord_id: a descr of another shape leaves descr_order unset
  // instead of failing the order.
  if (order.contains("descr") && order["descr"].is_object() && order["descr"].contains("order") &&
      order["descr"]["order"].is_string())
    o.descr_order = order["descr"]["order"].get<std::string>();
  o.raw = order;
  return o;
}

ExchangeOrders read_orders(const Json& orders, const std::string& where) {
  ExchangeOrders out;
  if (orders.is_null()) return out;
  if (!orders.is_object()) bad(where, "orders are not an object");
  // One bad order fails the whole list, so callers never get a partial one.
  for (auto it = orders.begin(); it != orders.end(); ++it) out.emplace_back(it.key(), read_order(it.value(), where));
  return out;
}

}  // namespace qm::kraken
