// KrakenSpotBroker: the orders a crash may have hidden. Every order is recorded in the
// state file before it is sent; an intent still open at a start belongs to a send whose
// outcome the saved snapshot does not hold. Each is looked up on the exchange and taken
// back, or forgotten when the exchange proves it never took it, never guessed.
#include <algorithm>
#include <cmath>
#include <set>

#include "common/text/number_text.h"
#include "engine/service/live/live_broker.h"

namespace qm {
namespace {

double opened_at(const ExchangeOrder& ex) {
  auto it = ex.raw.find("opentm");
  if (it == ex.raw.end()) return 0;
  if (it->is_string()) return text::parse_double(it->get<std::string>()).value_or(0);
  return text::number(*it).value_or(0);
}

}  // namespace

void KrakenSpotBroker::note_placed(int64_t intent, const std::string& txid) {
  if (!intents) return;
  try {
    intents->intent_placed(intent, txid);
  } catch (const std::exception& e) {
    // The intent stays without its id; a look-up at the next start finds the order all the same.
    log_.warning("could not note order " + txid + " on its intent: " + e.what());
  }
}

void KrakenSpotBroker::recover_intents(LiveEngine& engine, bool at_start, const ExchangeOrders* open_listed) {
  std::vector<OrderIntent> rows;
  if (at_start) {
    if (!intents) return;
    rows = intents->open_intents();
  } else {
    rows = std::move(unsettled_);
  }
  unsettled_.clear();
  if (rows.empty()) return;

  // Ids that belong to another order already: never taken for a new one, since a stop
  // placed again at the same price looks the same.
  std::set<std::string> known;
  for (const auto& [id, o] : tracked) known.insert(id);
  if (intents)
    for (const auto& id : intents->intent_txids()) known.insert(id);

  ExchangeOrders open, closed;
  std::string failure;
  const bool look = std::any_of(rows.begin(), rows.end(), [](const OrderIntent& r) { return !r.txid; });
  if (look) {
    double earliest = rows.front().at;
    for (const auto& r : rows) earliest = std::min(earliest, r.at);
    std::optional<int64_t> start;
    if (std::isfinite(earliest) && earliest > UNKNOWN_CLOCK_SLACK_S && earliest < 9e15)
      start = static_cast<int64_t>(std::floor(earliest - UNKNOWN_CLOCK_SLACK_S));
    try {
      open = open_listed ? *open_listed : client.open_orders_all(userref);
      closed = client.closed_orders(userref, std::nullopt, start);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  for (const OrderIntent& row : rows) {
    PendingOrder order;
    try {
      order = order_from_json(row.order);
    } catch (const std::exception& e) {
      event(engine, "NEEDS ATTENTION: an order recorded before the restart cannot be read (" +
                        std::string(e.what()) + ") — check Kraken for it");
      settled_intents.push_back(row.id);
      continue;
    }
    const std::string words = order_words(order, order.qty);
    std::string found;
    if (row.txid) {
      if (tracked.count(*row.txid) > 0) {  // the snapshot holds it after all
        settled_intents.push_back(row.id);
        continue;
      }
      found = *row.txid;
    } else if (!failure.empty()) {
      unsettled_.push_back(row);
      event(engine, "NEEDS ATTENTION: could not learn whether " + words + " sent before the restart was placed: " +
                        failure + " — no order like it and no sell of its position is sent until it is known");
      continue;
    } else {
      PendingOrder probe = order;
      probe.meta.sent_at = row.at;
      double best_open = 0;
      for (const ExchangeOrders* list : {&open, &closed}) {
        for (const auto& [id, ex] : *list) {
          if (known.count(id) > 0 || !is_sent_as(probe, id, ex)) continue;
          const double opened = opened_at(ex);
          if (found.empty() || opened < best_open) {
            found = id;
            best_open = opened;
          }
        }
      }
    }
    settled_intents.push_back(row.id);
    if (found.empty()) {
      event(engine, words + " sent before the restart was not placed on Kraken");
      continue;
    }
    known.insert(found);
    if (!row.txid) note_placed(row.id, found);
    order.meta.txid = found;
    // Its position by the entry's exchange id; a position not booked yet gets it when its
    // entry's fill is booked (opened).
    if (!order.meta.entry_id.empty()) {
      const std::string entry_txid = order.meta.entry_id;
      order.meta.pos_id.reset();
      for (const auto& [pos, entry] : entry_ids)
        if (entry == entry_txid) order.meta.pos_id = std::stoll(pos);
    }
    tracked[found] = order;
    engine.adopt(order);
    event(engine, words + " sent before the restart was placed on Kraken — tracking " + found);
  }
}

bool KrakenSpotBroker::unsettled_intent_of(const std::string& id, const ExchangeOrder& ex) {
  for (const OrderIntent& row : unsettled_) {
    try {
      PendingOrder probe = order_from_json(row.order);
      probe.meta.sent_at = row.at;
      if (is_sent_as(probe, id, ex)) return true;
    } catch (const std::exception&) {
      // An intent that cannot be read was already reported when it was looked up.
    }
  }
  return false;
}

bool KrakenSpotBroker::held_back(const PendingOrder& order) const {
  if (unsettled_.empty()) return false;
  const bool sells = order.purpose == Purpose::kExit || order.purpose == Purpose::kProtect ||
                     order.purpose == Purpose::kGridSell;
  const std::optional<int64_t> pos_id = order.meta.pos_id;
  auto entry = pos_id ? entry_ids.find(std::to_string(*pos_id)) : entry_ids.end();
  for (const OrderIntent& row : unsettled_) {
    if (row.order.value("pair", "") == order.pair && row.order.value("side", "") == to_text(order.side) &&
        row.order.value("purpose", "") == to_text(order.purpose))
      return true;
    if (!sells || !pos_id) continue;
    const Json meta = row.order.value("meta", Json::object());
    if (entry != entry_ids.end() && meta.contains("entry_id") && meta["entry_id"].is_string() &&
        meta["entry_id"].get_ref<const std::string&>() == entry->second)
      return true;
    if (!meta.contains("entry_id") && meta.contains("pos_id") && meta["pos_id"] == *pos_id) return true;
  }
  return false;
}

void KrakenSpotBroker::opened(LiveEngine& engine, const std::string& entry_txid, int64_t pos_id) {
  entry_ids[std::to_string(pos_id)] = entry_txid;
  engine.attach_to_position(entry_txid, pos_id);
  for (auto& [id, o] : tracked) {
    if (!o.meta.entry_id.empty() && o.meta.entry_id == entry_txid) o.meta.pos_id = pos_id;
  }
}

}  // namespace qm
