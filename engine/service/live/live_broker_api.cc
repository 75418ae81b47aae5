/*
 * Books the exchange's own fee in place of the rate-based one, keeps candles from filling live
 * orders, and turns the broker's saved maps into JSON and back. A fee left in next_fee serves
 * exactly one fee() call, so it must be set just before the fill it belongs to. The readers build
 * a fresh map and throw ValueError on a wrong shape, so a caller gets a complete map or none.
 */
#include "engine/service/live/live_broker_api.h"

#include <cmath>

#include "engine/core/errors.h"

namespace qm {

// With next_fee at 0.42 and fees_paid at 1.00, this returns 0.42 and leaves 1.42; the call after
// it is rate-based again. A waiting fee of 0 counts as set, and notional and maker are then
// ignored.
double LiveBroker::fee(double notional, bool maker) {
  if (!next_fee) return SimBroker::fee(notional, maker);
  double f = *next_fee;
  next_fee.reset();
  fees_paid += f;
  return f;
}

std::optional<Fill> LiveBroker::try_fill(const PendingOrder&, const Candle&) {
  return std::nullopt;
}

Json tracked_to_json(const TrackedOrders& tracked) {
  Json out = Json::object();
  for (const auto& [id, order] : tracked) out[id] = to_json(order);
  return out;
}

TrackedOrders tracked_from_json(const Json& j) {
  if (!j.is_object()) throw ValueError("tracked must be an object");
  TrackedOrders out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // An empty id marks an unsent order, so it cannot name a sent one.
    if (it.key().empty()) throw ValueError("tracked order id must not be empty");
    out[it.key()] = order_from_json(it.value());
  }
  return out;
}

Json pair_info_to_json(const PairRules& rules) {
  Json out = Json::object();
  for (const auto& [pair, r] : rules)
    out[pair] = Json{{"ordermin", r.ordermin},
                     {"lot_decimals", r.lot_decimals},
                     {"pair_decimals", r.pair_decimals},
                     {"costmin", r.costmin}};
  return out;
}

namespace {

double rule_number(const Json& o, const std::string& pair, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw ValueError("pair_info " + pair + " field " + key + " is missing");
  auto v = text::number(*it);
  // NaN needs the finite test, since NaN < 0 is false; zero is accepted.
  if (!v || !std::isfinite(*v) || *v < 0)
    throw ValueError("pair_info " + pair + " field " + key + " must be a number >= 0");
  return *v;
}

int rule_decimals(const Json& o, const std::string& pair, const char* key) {
  double v = rule_number(o, pair, key);
  // Negatives were refused by rule_number. 8.0 passes as 8 and 8.5 is refused, so the cast drops
  // no fraction.
  if (v > 18 || std::trunc(v) != v)
    throw ValueError("pair_info " + pair + " field " + key + " must be a whole number 0..18");
  return static_cast<int>(v);
}

}  // namespace

PairRules pair_info_from_json(const Json& j) {
  if (!j.is_object()) throw ValueError("pair_info must be an object");
  PairRules out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& pair = it.key();
    const Json& o = it.value();
    if (!o.is_object()) throw ValueError("pair_info " + pair + " must be an object");
    // Unknown keys are refused here and missing ones by the reads below, so exactly these four
    // fields pass.
    for (auto f = o.begin(); f != o.end(); ++f)
      if (f.key() != "ordermin" && f.key() != "lot_decimals" && f.key() != "pair_decimals" &&
          f.key() != "costmin")
        throw ValueError("pair_info " + pair + " field " + f.key() + " is not a field");
    PairInfo r;
    r.ordermin = rule_number(o, pair, "ordermin");
    r.lot_decimals = rule_decimals(o, pair, "lot_decimals");
    r.pair_decimals = rule_decimals(o, pair, "pair_decimals");
    r.costmin = rule_number(o, pair, "costmin");
    out[pair] = r;
  }
  return out;
}

Json entry_ids_to_json(const OrderedMap<std::string>& ids) {
  Json out = Json::object();
  for (const auto& [pos, txid] : ids) out[pos] = txid;
  return out;
}

OrderedMap<std::string> entry_ids_from_json(const Json& j) {
  if (!j.is_object()) throw ValueError("saved entry_ids must be an object");
  OrderedMap<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Checked before get, so that the error names the position.
    if (!it.value().is_string()) throw ValueError("saved entry_ids " + it.key() + " must be a text");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

}  // namespace qm
