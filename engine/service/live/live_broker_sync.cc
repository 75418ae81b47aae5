// KrakenSpotBroker: the end-of-pass sync. It brings the exchange's orders in line with the
// engine's pending orders: a protective stop per position, cancels of what the engine no
// longer wants, then the sending of every unsent order.
#include <cmath>

#include "engine/service/live/live_broker.h"

namespace qm {
namespace {

bool sells_position(Purpose p) { return p == Purpose::kExit || p == Purpose::kProtect || p == Purpose::kGridSell; }

std::optional<int64_t> pos_id_of(const PendingOrder& o) {
  return o.meta.pos_id;
}

const Position* position_of(const Engine& engine, int64_t id) {
  for (const Position& p : engine.positions())
    if (p.id == id) return &p;
  return nullptr;
}

bool carried(const Engine& engine, const std::string& id) {
  for (const auto& o : engine.pending()) {
    if (o.meta.txid == id) return true;
  }
  return false;
}

}  // namespace

bool KrakenSpotBroker::sell_tracked(int64_t pos_id) const {
  for (const auto& [id, o] : tracked)
    if (sells_position(o.purpose) && pos_id_of(o) == pos_id) return true;
  return false;
}

void KrakenSpotBroker::sync(LiveEngine& engine) {
  // 1. Orders whose position is gone, and stops of positions that are being exited.
  const std::vector<int64_t> exiting = engine.exiting_ids();
  auto is_exiting = [&](int64_t id) { return std::find(exiting.begin(), exiting.end(), id) != exiting.end(); };
  // An order taken back after a restart may wait for its entry's fill to be booked.
  auto awaits_entry = [&](const PendingOrder& o) {
    return !pos_id_of(o) && !o.meta.entry_id.empty() && tracked.count(o.meta.entry_id) > 0;
  };
  engine.erase_pending_if([&](const PendingOrder& o) {
    auto pid = pos_id_of(o);
    if (awaits_entry(o)) return false;
    if (o.purpose == Purpose::kProtect) return !pid || !position_of(engine, *pid) || is_exiting(*pid);
    if (o.purpose == Purpose::kDcaSafety || o.purpose == Purpose::kGridSell || o.purpose == Purpose::kExit)
      return pid && !position_of(engine, *pid);
    return false;
  });

  std::vector<std::string> gone;
  for (const auto& [pos, entry] : entry_ids)
    if (!position_of(engine, std::stoll(pos))) gone.push_back(pos);
  for (const auto& pos : gone) entry_ids.erase(pos);

  // 2. One protective stop per open position that is not being exited: the one on the
  // exchange when there is one (a stop taken back after a restart), the others dropped.
  for (std::size_t n = 0; n < engine.positions().size(); ++n) {
    const Position pos = engine.positions()[n];
    if (is_exiting(pos.id)) continue;
    auto guards = [&](const PendingOrder& o) { return o.purpose == Purpose::kProtect && pos_id_of(o) == pos.id; };
    auto sent = std::find_if(engine.pending().begin(), engine.pending().end(),
                             [&](const PendingOrder& o) { return guards(o) && txid(o); });
    if (sent != engine.pending().end()) {
      const PendingOrder keep = *sent;
      engine.erase_pending_if([&](const PendingOrder& o) { return guards(o) && !(o == keep); });
    }
    auto cur = std::find_if(engine.pending().begin(), engine.pending().end(), guards);
    bool has_cur = cur != engine.pending().end();
    if (!pos.stop) {
      if (has_cur) engine.remove_pending_at(static_cast<std::size_t>(cur - engine.pending().begin()));
      continue;
    }
    if (has_cur) {
      double stop = *pos.stop;
      bool moved = cur->price && std::fabs(*cur->price - stop) / stop > STOP_REPLACE_MIN_MOVE;
      if (!cur->price) moved = true;
      bool resized;
      try {
        resized = round_qty(pos.pair, cur->qty) != round_qty(pos.pair, pos.qty);
      } catch (const std::exception&) {
        // Without the pair's rules any change of amount counts as a new size.
        resized = std::fabs(cur->qty - pos.qty) > 1e-12;
      }
      if (!moved && !resized) continue;
      engine.remove_pending_at(static_cast<std::size_t>(cur - engine.pending().begin()));
    }
    PendingOrder stop{pos.pair, closing_side(pos.side), pos.qty, pos.stop, Purpose::kProtect,
                      engine.last_index(pos.pair), {}};
    stop.meta.pos_id = pos.id;
    engine.place(std::move(stop));
  }

  // 3. Cancel what no pending order carries any more.
  std::vector<std::string> orphans;
  for (const auto& [id, o] : tracked)
    if (!carried(engine, id)) orphans.push_back(id);
  for (const auto& id : orphans) cancel_orphan(engine, id);

  // 4. Send.
  for (std::size_t k = 0; k < engine.pending().size();) {
    const PendingOrder& o = engine.pending()[k];
    if (txid(o) || o.meta.dead == true) {
      ++k;
      continue;
    }
    if (sells_position(o.purpose)) {
      if (auto pid = pos_id_of(o)) {
        const Position* pos = position_of(engine, *pid);
        if (!pos) {
          engine.remove_pending_at(k);
          continue;
        }
        engine.amend_order(k, {.qty = pos->qty});
        // Two resting sells for the same coins must never exist: the new one waits until
        // the old one's cancel is confirmed.
        if (sell_tracked(*pid)) {
          ++k;
          continue;
        }
      }
    }
    // Nor is an order sent while one like it, sent before a restart, may rest unseen.
    if (held_back(o)) {
      ++k;
      continue;
    }
    if (send(engine, k)) ++k;
  }
}

}  // namespace qm
