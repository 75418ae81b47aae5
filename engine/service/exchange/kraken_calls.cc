// The operations of KrakenSpot: each builds one call's fields and reads its answer.
#include <cmath>

#include "engine/core/errors.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/exchange/kraken_answers.h"

namespace qm {
namespace {

using kraken::private_path;

// Here it only supplies the `where` text for errors, so a message shows the query along with the
// call's name.
std::string public_path(std::string_view name, const kraken::Fields& fields) {
  return kraken::public_target(name, fields);
}

// Turns an absent or null member into an empty object, which read_orders reads as no orders.
// Returns by value, so the outcome may outlive a temporary `result`, as in trades_history.
Json member_or_empty(const Json& result, const char* key) {
  if (result.contains(key) && !result[key].is_null()) return result[key];
  return Json::object();
}

}  // namespace

int64_t KrakenSpot::server_time() {
  return kraken::read_server_time(public_call("Time"), public_path("Time", {}));
}

Ticker KrakenSpot::ticker(const std::string& pair) {
  kraken::Fields fields = {{"pair", std::string(kraken::exchange_pair(pair))}};
  // Both arguments read `fields` and their order of evaluation is unspecified, so it must not be
  // moved into public_call.
  return kraken::read_ticker(public_call("Ticker", fields), public_path("Ticker", fields));
}

Candles KrakenSpot::ohlc(const std::string& pair, int interval_min, std::optional<int64_t> since) {
  // Fails before anything is sent. Only the sign is checked here, not whether the exchange offers
  // that candle size.
  if (interval_min <= 0) throw ValueError("candle size must be a positive number of minutes");
  kraken::Fields fields = {{"pair", std::string(kraken::exchange_pair(pair))},
                           {"interval", std::to_string(interval_min)}};
  // A `since` of 0 is treated like none and left out.
  if (since && *since != 0) fields.emplace_back("since", std::to_string(*since));
  return kraken::read_ohlc(public_call("OHLC", fields), public_path("OHLC", fields));
}

PairInfo KrakenSpot::asset_pair_info(const std::string& pair) {
  kraken::Fields fields = {{"pair", std::string(kraken::exchange_pair(pair))}};
  return kraken::read_pair_info(public_call("AssetPairs", fields), public_path("AssetPairs", fields));
}

Balances KrakenSpot::balance() {
  return kraken::read_balance(private_call("Balance"), private_path("Balance"));
}

// Fetches all balances anew on each call. Without an entry for the quote asset the answer is 0,
// while a failed call throws, so 0 never stands for an error.
double KrakenSpot::usd_balance() {
  for (const auto& [asset, amount] : balance())
    if (asset == kraken::QUOTE_ASSET) return amount;
  return 0.0;
}

ExchangeOrders KrakenSpot::open_orders() { return open_orders_all(); }

ExchangeOrders KrakenSpot::open_orders_all(std::optional<int64_t> userref,
                                           const std::optional<std::string>& cl_ord_id) {
  kraken::Fields fields;
  if (userref) fields.emplace_back("userref", std::to_string(*userref));
  if (cl_ord_id) fields.emplace_back("cl_ord_id", *cl_ord_id);
  // `fields` is moved away here; the `where` text below needs only the call's name.
  Json result = private_call("OpenOrders", std::move(fields));
  return kraken::read_orders(member_or_empty(result, "open"), private_path("OpenOrders"));
}

// Makes a single call and returns just the orders in that answer. A `start` of 0 counts as not
// given.
ExchangeOrders KrakenSpot::closed_orders(std::optional<int64_t> userref,
                                         const std::optional<std::string>& cl_ord_id,
                                         std::optional<int64_t> start) {
  kraken::Fields fields;
  if (userref) fields.emplace_back("userref", std::to_string(*userref));
  if (cl_ord_id) fields.emplace_back("cl_ord_id", *cl_ord_id);
  if (start && *start != 0) fields.emplace_back("start", std::to_string(*start));
  Json result = private_call("ClosedOrders", std::move(fields));
  return kraken::read_orders(member_or_empty(result, "closed"), private_path("ClosedOrders"));
}

// Checks everything before building fields, so a bad request throws without reaching the exchange.
// Returns the result as raw JSON.
Json KrakenSpot::add_order(const OrderRequest& order) {
  const std::string& type = order.ordertype;
  if (type != "limit" && type != "market" && type != "stop-loss")
    throw ValueError("unknown order type " + type);
  if (order.side != "buy" && order.side != "sell") throw ValueError("order side must be buy or sell");
  if (!std::isfinite(order.volume) || order.volume <= 0)
    throw ValueError("order volume must be a positive number");
  bool priced = type != "market";
  // A missing price throws KrakenError, but an unusable one throws ValueError; callers that catch
  // by type must expect both.
  if (priced && !order.price) throw KrakenError(type + " order needs a price");
  if (priced && (!std::isfinite(*order.price) || *order.price <= 0))
    throw ValueError("order price must be a positive number");

  // The names are easy to swap: "type" carries the side (buy or sell), "ordertype" the kind of
  // order.
  kraken::Fields fields = {{"pair", std::string(kraken::exchange_pair(order.pair))},
                           {"type", order.side},
                           {"ordertype", type},
                           {"volume", kraken::volume_text(order.volume)}};
  // A price given with a market order is ignored.
  if (priced) fields.emplace_back("price", kraken::price_text(*order.price));
  // Both flags on a limit order give "post,fciq"; the fee flag alone gives "fciq". On other order
  // types post_only is dropped without an error.
  std::string flags;
  if (order.post_only && type == "limit") flags = "post";
  if (order.fee_in_quote) flags += flags.empty() ? "fciq" : ",fciq";
  if (!flags.empty()) fields.emplace_back("oflags", flags);
  if (order.userref) fields.emplace_back("userref", std::to_string(*order.userref));
  if (order.cl_ord_id) fields.emplace_back("cl_ord_id", *order.cl_ord_id);
  if (order.validate) fields.emplace_back("validate", "true");
  // Repeating this call after a lost answer could place the order twice, so it is the one call
  // here that names its own repeat rule.
  return private_call("AddOrder", std::move(fields), 4, Repeat::proven_unsent);
}

Json KrakenSpot::cancel_order(const std::string& txid) {
  return private_call("CancelOrder", {{"txid", txid}});
}

ExchangeOrders KrakenSpot::query_orders(const std::vector<std::string>& txids) {
  // With no ids there is nothing to ask, so no request is made.
  if (txids.empty()) return {};
  std::string joined;
  for (const auto& id : txids) {
    if (!joined.empty()) joined += ",";
    joined += id;
  }
  Json result = private_call("QueryOrders", {{"txid", joined}, {"trades", "true"}});
  // The orders are read from the top level of the result, not from a member as with "open" and
  // "closed".
  return kraken::read_orders(result, private_path("QueryOrders"));
}

Json KrakenSpot::trades_history(std::optional<int64_t> start) {
  kraken::Fields fields;
  if (start && *start != 0) fields.emplace_back("start", std::to_string(*start));
  // The trades are handed on as raw JSON, without the number checks that orders get.
  return member_or_empty(private_call("TradesHistory", std::move(fields)), "trades");
}

}  // namespace qm
