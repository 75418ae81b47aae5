// KrakenSpotBroker: polling the sent orders and booking what ended, cancelling orders the
// engine dropped, and cancelling the bot's untracked orders at start.
#include <algorithm>
#include <cctype>
#include <set>

#include "engine/core/errors.h"
#include "common/text/number_text.h"
#include "engine/service/live/live_broker.h"

namespace qm {
namespace {

bool contains_nocase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The pending order carrying that exchange id, or npos.
std::size_t find_sent(const LiveEngine& engine, const std::string& id) {
  for (std::size_t k = 0; k < engine.pending().size(); ++k) {
    if (engine.pending()[k].meta.txid == id) return k;
  }
  return std::string::npos;
}

}  // namespace

void KrakenSpotBroker::book(LiveEngine& engine, const PendingOrder& order, const ExchangeOrder& ex, double volume) {
  double price = ex.cost != 0 ? ex.cost / volume : ex.price;
  const int64_t next = engine.next_id();
  engine.live_fill(order, price, volume, ex.fee);
  // A new position remembers the exchange id of the order that opened it.
  auto id = txid(order);
  if (id && engine.next_id() != next)
    for (const Position& p : engine.positions())
      if (p.id == next) opened(engine, *id, p.id);
}

void KrakenSpotBroker::poll(LiveEngine& engine) {
  recover_intents(engine, false);
  settle_pending_unknowns(engine);
  std::vector<std::string> ids;
  for (const auto& o : engine.pending()) {
    auto id = txid(o);
    if (id && !starts_with(*id, VALIDATED_PREFIX) && !starts_with(*id, UNKNOWN_PREFIX)) ids.push_back(*id);
  }
  for (std::size_t from = 0; from < ids.size(); from += POLL_CHUNK) {
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + POLL_CHUNK)));
    ExchangeOrders answer;
    try {
      answer = client.query_orders(chunk);
    } catch (const std::exception& e) {
      event(engine, std::string("order poll failed: ") + e.what());
      return;
    }
    for (const auto& id : chunk) {
      auto found = std::find_if(answer.begin(), answer.end(), [&](const auto& p) { return p.first == id; });
      if (found == answer.end()) continue;
      const ExchangeOrder& ex = found->second;
      if (ex.working()) continue;  // a partial fill is booked once the order ends
      std::size_t k = find_sent(engine, id);
      if (k == std::string::npos) continue;
      tracked.erase(id);
      if (ex.vol_exec > 0) {
        PendingOrder order = engine.pending()[k];
        book(engine, order, ex, ex.vol_exec);
        continue;
      }
      const PendingOrder& o = engine.pending()[k];
      bool post_refused =
          contains_nocase(ex.reason, "post") && o.meta.post != false && o.purpose != Purpose::kExit;
      if (post_refused) {
        engine.amend_order(k, {.txid = "", .post = false});
        event(engine, "post-only " + std::string(to_text(o.purpose)) + " " + o.pair + " @ " + text::repr(o.price) +
                          " rejected — resending as plain limit");
      } else if (o.purpose == Purpose::kProtect) {
        engine.amend_order(k, {.txid = ""});
        if (cancel_recorded(id)) {
          // Its own cancel went out before a restart that the saved state does not know of.
          event(engine, "stop for " + o.pair +
                            " was cancelled by the bot before its restart — placing it again if still needed");
        } else {
          event(engine, "stop for " + o.pair + " was cancelled outside the bot (" +
                            (ex.reason.empty() ? ex.status : ex.reason) + ") — re-placing");
          warn_shared_key(engine);
        }
      } else {
        std::string msg = std::string(to_text(o.purpose)) + " " + std::string(to_text(o.side)) + " " + o.pair +
                          " ended " + ex.status + " unfilled (" + (ex.reason.empty() ? "None" : ex.reason) + ")";
        engine.remove_pending_at(k);
        event(engine, msg);
      }
    }
  }
}

void KrakenSpotBroker::cancel_orphan(LiveEngine& engine, const std::string& id_in) {
  std::string id = id_in;
  if (starts_with(id, VALIDATED_PREFIX)) {
    tracked.erase(id);
    return;
  }
  if (starts_with(id, UNKNOWN_PREFIX)) {
    // First learn whether it was placed at all; only a placed one has anything to cancel.
    Found f = settle_unknown(engine, id);
    if (f.state != Lookup::found) return;
    id = f.id;
  }
  record_cancel(id);
  try {
    client.cancel_order(id);
  } catch (const std::exception& e) {
    if (std::string(e.what()).find("Unknown order") == std::string::npos) {
      event(engine, "cancel " + id + " failed: " + e.what() + " — will retry");
      return;
    }
  }
  ExchangeOrders answer;
  try {
    answer = client.query_orders({id});
  } catch (const std::exception& e) {
    event(engine, "cancelled " + id + " but could not confirm fills: " + e.what() + " — will retry");
    return;
  }
  auto found = std::find_if(answer.begin(), answer.end(), [&](const auto& p) { return p.first == id; });
  if (found == answer.end()) {
    event(engine, "cancelled " + id + " but could not confirm fills: Kraken did not report it — will retry");
    return;
  }
  const ExchangeOrder& ex = found->second;
  if (ex.working()) return;
  auto record = tracked.find(id);
  if (record == tracked.end()) return;
  PendingOrder order = record->second;
  tracked.erase(record);
  if (ex.vol_exec > 0) book(engine, order, ex, ex.vol_exec);
}

void KrakenSpotBroker::cancel_strays(LiveEngine& engine) {
  ExchangeOrders open;
  try {
    open = client.open_orders_all(userref);
  } catch (const std::exception& e) {
    if (contains_nocase(e.what(), "permission denied")) throw StartRefusal(missing_permissions());
    event(engine, std::string("could not list open orders at start: ") + e.what());
    recover_intents(engine, true);  // what it cannot settle now waits for the polls
    return;
  }
  // Orders sent before a crash, and orders sent without a clear outcome, may be among
  // them: learn which first, so that the bot's own order is not taken for a stray.
  recover_intents(engine, true, &open);
  std::vector<std::string> unsettled;
  for (const auto& [id, o] : tracked)
    if (starts_with(id, UNKNOWN_PREFIX)) unsettled.push_back(id);
  for (const auto& id : unsettled) settle_unknown(engine, id);

  const std::string tag = std::to_string(userref);
  std::set<std::string> recorded;
  if (intents)
    for (auto& id : intents->intent_txids()) recorded.insert(std::move(id));
  bool foreign = false;
  for (const auto& [id, o] : open) {
    if ((tracked.count(id) > 0) || !o.userref || std::to_string(*o.userref) != tag) continue;
    bool maybe_ours = false;
    for (const auto& [pid, record] : tracked)
      if (starts_with(pid, UNKNOWN_PREFIX) && is_sent_as(record, id, o)) maybe_ours = true;
    if (maybe_ours) continue;  // still unsettled: never cancel what may be the bot's own
    // The bot's own leftovers are in its intent records; anything else with its tag was
    // placed by another bot on the same key.
    if (recorded.count(id) == 0 && !unsettled_intent_of(id, o)) foreign = true;
    try {
      client.cancel_order(id);
      event(engine, "cancelled untracked Quillmoor order " + id + " (" + o.descr_order + ")");
    } catch (const std::exception& e) {
      event(engine, "NEEDS ATTENTION: untracked order " + id + " could not be cancelled: " + e.what());
    }
  }
  if (foreign) warn_shared_key(engine);
}

void KrakenSpotBroker::warn_shared_key(LiveEngine& engine) {
  event(engine, "NEEDS ATTENTION: another bot may be trading this Kraken key — run only one live bot per key");
}

void KrakenSpotBroker::record_cancel(const std::string& id) {
  if (!intents || validate_only) return;
  try {
    intents->cancel_intent(clock_->now(), id);
  } catch (const std::exception& e) {
    // The cancel goes out all the same: a stop left resting is worse than a wrong warning
    // after a crash.
    log_.warning("could not record the cancel of order " + id + ": " + e.what());
  }
}

bool KrakenSpotBroker::cancel_recorded(const std::string& id) {
  if (!intents) return false;
  try {
    return intents->cancel_intended(id);
  } catch (const std::exception& e) {
    log_.warning("could not look up the cancel of order " + id + ": " + e.what());
    return false;
  }
}

}  // namespace qm
