// KrakenSpotBroker: sending one order, and settling orders whose sending had no clear
// outcome. Such an order is tracked under a placeholder id until the exchange's open and
// recent orders show whether it was placed; it is sent again only when they do not.
#include <cmath>

#include "common/text/number_text.h"
#include "engine/service/live/live_broker.h"

namespace qm {
namespace {

bool opening(Purpose p) { return p == Purpose::kEntry || p == Purpose::kGridBuy || p == Purpose::kDcaSafety; }

std::string member_text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<double> member_number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_string()) return text::parse_double(it->get<std::string>());
  return text::number(*it);
}

// Whether an order description's pair is this pair: the exchange writes its own names
// (XBTUSD, XDGUSD, XXBTZUSD...).
bool same_pair(const std::string& pair, const std::string& described) {
  std::string_view exchange = kraken::exchange_pair(pair);
  if (described == exchange) return true;
  for (const auto& names : kraken::PAIR_MAP) {
    if (names.pair != pair) continue;
    std::string base(names.base);
    if (described == base + "ZUSD" || described == base + "USD") return true;
    // The exchange's short base names (XBT, XDG) drop the leading X of the asset.
    if (base.size() == 4 && base[0] == 'X' && described == base.substr(1) + "USD") return true;
  }
  return false;
}

}  // namespace

bool KrakenSpotBroker::send(LiveEngine& engine, std::size_t k) {
  const PendingOrder& o = engine.pending().at(k);
  const PairInfo* rules = nullptr;
  try {
    rules = &info(o.pair);
  } catch (const std::exception& e) {
    event(engine, "pair info for " + o.pair + " failed: " + e.what() + " — will retry");
    return true;
  }
  const double qty = round_qty(o.pair, o.qty);
  std::optional<double> price;
  if (o.price) price = round_px(o.pair, *o.price);
  std::optional<double> reference = price;
  if (!reference) {
    auto c = engine.candles.find(o.pair);
    if (c != engine.candles.end() && !c->second.empty()) reference = c->second.back().c;
  }

  // Nothing under the exchange's minimum is sent (nor a quantity that rounds to no lot).
  if (qty <= 0 || qty < rules->ordermin || (rules->costmin != 0 && reference && qty * *reference < rules->costmin)) {
    engine.amend_order(k, {.dead = true});
    std::string msg = order_words(o, qty) + " is under Kraken's minimum (" + text::repr(rules->ordermin) + " / $" +
                      text::repr(rules->costmin) + ") — not sent";
    bool drop = opening(o.purpose);
    if (drop) engine.remove_pending_at(k);
    event(engine, msg);
    return !drop;
  }

  const std::string kind = o.purpose == Purpose::kProtect ? "stop-loss" : !price ? "market" : "limit";
  const bool post = kind == "limit" && o.meta.post != false;
  OrderRequest req;
  req.pair = o.pair;
  req.side = std::string(to_text(o.side));
  req.volume = qty;
  req.ordertype = kind;
  req.price = price;
  req.post_only = post;
  req.validate = validate_only;
  req.userref = userref;

  // Recorded before it leaves, in a transaction of its own: should the engine die before
  // the save that holds the outcome, the next start looks the order up.
  std::optional<int64_t> intent;
  if (intents && !validate_only) {
    PendingOrder record = o;
    record.qty = qty;
    record.price = price;
    record.meta.kind = kind;
    if (auto pid = o.meta.pos_id)
      if (auto e = entry_ids.find(std::to_string(*pid)); e != entry_ids.end()) record.meta.entry_id = e->second;
    try {
      intent = intents->open_intent(clock_->now(), to_json(record));
    } catch (const std::exception& e) {
      event(engine, order_words(o, qty) + " could not be recorded before sending: " + e.what() + " — will retry");
      return true;
    }
  }

  Json answer;
  std::string error;
  try {
    answer = client.add_order(req);
  } catch (const KrakenStopped&) {
    // Not placed: the engine is shutting down. No try is used up; the order stays unsent
    // for the next start.
    if (intent) settled_intents.push_back(*intent);
    return true;
  } catch (const KrakenOutcomeUnknown& e) {
    if (intent) settled_intents.push_back(*intent);
    if (validate_only) {
      error = e.what();  // a trial places nothing: an ordinary failure
    } else {
      // It may rest on the exchange, or have filled: never sent again blindly.
      std::string id;
      for (std::size_t n = tracked.size() + 1;; ++n) {
        id = std::string(UNKNOWN_PREFIX) + std::to_string(n);
        if (!(tracked.count(id) > 0)) break;
      }
      engine.amend_order(k, {.qty = qty, .price = price, .txid = id, .kind = kind});
      PendingOrder record = o;
      record.meta.sent_at = clock_->now();
      record.meta.error = e.what();
      if (intent) record.meta.intent = *intent;
      tracked[id] = record;
      event(engine, order_words(o, qty) + ": no answer from Kraken (" + e.what() +
                        ") — checking whether it was placed before sending it again");
      return true;
    }
  } catch (const std::exception& e) {
    if (intent) settled_intents.push_back(*intent);
    error = e.what();
  }

  if (!error.empty()) return failed_send(engine, k, qty, error);

  if (intent) settled_intents.push_back(*intent);
  std::string id;
  if (validate_only) {
    id = std::string(VALIDATED_PREFIX) + "-" + std::to_string(tracked.size() + 1);
  } else if (auto t = answer.find("txid"); t != answer.end() && t->is_array() && !t->empty() && (*t)[0].is_string()) {
    id = (*t)[0].get<std::string>();
  }
  if (id.empty()) {
    event(engine, std::string(to_text(o.purpose)) + " " + o.pair + ": Kraken returned no txid (" +
                      text::py_text(answer) + ") — will retry");
    return true;
  }
  engine.amend_order(k, {.qty = qty, .price = price, .txid = id, .kind = kind});
  tracked[id] = o;
  if (intent) note_placed(*intent, id);
  std::string msg = "SENT " + kind + (post ? " post" : "") + " " + std::string(to_text(o.side)) + " " +
                    text::repr(qty) + " " + o.pair + (price ? " @ " + text::repr(*price) : "") + " [" +
                    std::string(to_text(o.purpose)) + "] " + id;
  event(engine, msg);
  return true;
}

bool KrakenSpotBroker::failed_send(LiveEngine& engine, std::size_t k, double qty, const std::string& error) {
  const PendingOrder& o = engine.pending().at(k);
  int n = 1;
  if (auto r = o.meta.retries) n = static_cast<int>(std::min<int64_t>(*r, 1000)) + 1;
  engine.amend_order(k, {.retries = n});
  std::string msg = order_words(o, qty) + " rejected: " + error;
  if (o.purpose == Purpose::kEntry || n >= MAX_SEND_RETRIES) {
    msg += " — dropped";
    if (o.purpose == Purpose::kProtect || o.purpose == Purpose::kExit) msg += " NEEDS ATTENTION";
    engine.remove_pending_at(k);
    event(engine, msg);
    return false;
  }
  event(engine, msg + " — retry " + std::to_string(n) + "/" + std::to_string(MAX_SEND_RETRIES));
  return true;
}

bool KrakenSpotBroker::is_sent_as(const PendingOrder& record, const std::string& id, const ExchangeOrder& ex) {
  if ((tracked.count(id) > 0) || ex.userref != userref) return false;
  const Json& descr = ex.raw.contains("descr") ? ex.raw["descr"] : Json::object();
  if (!descr.is_object()) return false;
  const std::string& kind = record.meta.kind;
  if (!same_pair(record.pair, member_text(descr, "pair")) ||
      member_text(descr, "type") != to_text(record.side) || member_text(descr, "ordertype") != kind)
    return false;
  if (std::fabs(ex.vol - record.qty) > 1e-9) return false;
  if (record.price) {
    auto px = member_number(descr, "price");
    int d = 8;
    if (auto r = pair_info.find(record.pair); r != pair_info.end()) d = r->second.pair_decimals;
    if (!px || std::fabs(*px - *record.price) > 0.5 * std::pow(10.0, -d)) return false;
  }
  auto sent_at = record.meta.sent_at;
  auto opened = member_number(ex.raw, "opentm");
  if (sent_at && opened && *opened < *sent_at - UNKNOWN_CLOCK_SLACK_S) return false;
  return true;
}

KrakenSpotBroker::Found KrakenSpotBroker::settle_unknown(LiveEngine& engine, const std::string& placeholder) {
  auto it = tracked.find(placeholder);
  if (it == tracked.end()) return {Lookup::absent, ""};
  const PendingOrder record = it->second;
  std::optional<int64_t> start;
  if (auto sent_at = record.meta.sent_at; sent_at && *sent_at > UNKNOWN_CLOCK_SLACK_S)
    start = static_cast<int64_t>(std::floor(std::min(*sent_at, 9e15) - UNKNOWN_CLOCK_SLACK_S));
  ExchangeOrders open, closed;
  try {
    open = client.open_orders_all(userref);
    closed = client.closed_orders(userref, std::nullopt, start);
  } catch (const std::exception& e) {
    event(engine, "could not check whether " + order_words(record, record.qty) + " was placed: " + e.what() +
                      " — will retry");
    return {Lookup::failed, ""};
  }
  // The earliest opened of the orders it can be: with one bot per key and tag, only itself.
  std::string best;
  double best_open = 0;
  for (const ExchangeOrders* list : {&open, &closed}) {
    for (const auto& [id, ex] : *list) {
      if (!is_sent_as(record, id, ex)) continue;
      double opened = member_number(ex.raw, "opentm").value_or(0);
      if (best.empty() || opened < best_open) {
        best = id;
        best_open = opened;
      }
    }
  }
  tracked.erase(placeholder);
  // The pending order that carries the placeholder, if the engine still wants it.
  std::optional<std::size_t> carrier;
  for (std::size_t k = 0; k < engine.pending().size(); ++k)
    if (txid(engine.pending()[k]) == placeholder) carrier = k;
  if (best.empty()) {
    // Neither open nor ended on the exchange: a failed send, counted like any other; what
    // is not given up is unsent again, for the sync to send.
    event(engine, order_words(record, record.qty) + " was not placed on Kraken");
    if (carrier) {
      engine.amend_order(*carrier, {.txid = "", .kind = ""});
      const std::string error = record.meta.error.empty() ? "no answer from Kraken" : record.meta.error;
      failed_send(engine, *carrier, record.qty, error);
    }
    return {Lookup::absent, ""};
  }
  if (auto n = record.meta.intent) note_placed(*n, best);
  PendingOrder adopted = record;
  adopted.meta.sent_at.reset();
  adopted.meta.error.clear();
  adopted.meta.intent.reset();
  adopted.meta.txid = best;
  tracked[best] = adopted;
  if (carrier) engine.amend_order(*carrier, {.txid = best});
  event(engine, order_words(record, record.qty) + " was placed on Kraken after all — tracking " + best);
  return {Lookup::found, best};
}

void KrakenSpotBroker::settle_pending_unknowns(LiveEngine& engine) {
  std::vector<std::string> placeholders;
  for (const auto& o : engine.pending())
    if (auto id = txid(o); id && id->rfind(UNKNOWN_PREFIX, 0) == 0) placeholders.push_back(*id);
  for (const auto& id : placeholders)
    if (settle_unknown(engine, id).state == Lookup::failed) return;  // the rest waits for the next pass
}

}  // namespace qm
