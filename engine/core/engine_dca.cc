// Engine: the DCA ladder (first buys, follow-up buys, arming a cycle) and the booking of its
// follow-up fills. The take-profit that ends a cycle is the intrabar check
// (engine_sizing.cc); a cycle closed any other way takes its follow-up with it (engine.cc).
#include <cmath>

#include "engine/core/engine.h"
#include "engine/core/settings/record.h"
#include "common/text/number_text.h"

namespace qm {

void Engine::dca_step(std::string_view pair, int64_t i, const SignalSource& sig, double equity) {
  const Candle& bar = candle_at(pair, i);
  const double c = bar.c;
  const uint32_t slot = find_slot(pair);
  const PairIndex::List& held = index().positions_of(slot);
  Position* pos = held.empty() ? nullptr : &positions_[held.front()];

  if (!pos) {
    if (has_order(pair, Purpose::kEntry)) return;
    auto done = find_hinted(dca_cycle_done_, pair, dca_hints_, slot);
    if (done != dca_cycle_done_.end() && span(i, done->second) < 2) return;
    if (!sig.filters_ok(static_cast<std::size_t>(i), Side::kLong)) return;
    if (can_open(pair, bar.t, equity)) return;  // the gate writes its own line, if any
    if (!(c > 0) || !std::isfinite(c)) return;  // no price to size the buy with
    dca_cover();  // a cycle starts only on a ladder that can be built
    const double usd = equity * params.dca_base_pct;
    auto skip = [&](std::string_view why) {
      std::string msg = "skip long ";
      msg += pair;
      msg += ": ";
      msg += why;
      log(bar.t, msg);
    };
    if (usd < ORDER_MIN_USD) {
      skip("too small ($" + text::fixed(usd, 2) + " — under Kraken's ~$5 minimum)");
      return;
    }
    if (usd > broker.cash) {
      skip("not enough cash");
      return;
    }
    PendingOrder o{std::string(pair), OrderSide::kBuy, usd / c, std::nullopt, Purpose::kEntry, i,
                   {}};
    if (params.limit_orders) o.price = c;
    o.meta.side = Side::kLong;
    o.meta.engine = EntryEngine::kDca;
    place(std::move(o));
    return;
  }

  if (pos->engine != EntryEngine::kDca) return;
  if (!pos->first_entry) dca_arm(*pos);
  if (!pos->next_safety_price) return;
  const double price = *pos->next_safety_price;
  // A restored position may carry any price; none at or below zero is ever sent.
  if (!(price > 0) || !std::isfinite(price)) return;
  if (has_order(pair, Purpose::kDcaSafety)) return;
  const double usd = equity * params.dca_safety_pct *
                     std::pow(params.dca_volume_scale, static_cast<double>(pos->safety_filled));
  if (!(usd > 0 && usd <= broker.cash)) return;
  // placed one bar back: these orders never expire, so only the time shown moves.
  PendingOrder o{std::string(pair), OrderSide::kBuy, usd / price, price, Purpose::kDcaSafety,
                 i - 1, {}};
  o.meta.pos_id = pos->id;
  place(std::move(o));
}

double Engine::dca_cover() const {
  const int64_t m = ladder_count(params.dca_max_safety_orders, "dca_max_safety_orders");
  return settings::dca_drop(params.dca_step_pct, params.dca_step_scale, m - 1);
}

void Engine::dca_arm(Position& pos) {
  pos.first_entry = pos.entry;
  pos.tp = pos.entry * (1 + params.dca_tp_pct);
  pos.stop.reset();
  if (params.sl_mode != StopMode::kOff) {
    // The safety net sits sl_pct under the deepest planned follow-up; a net at or below zero
    // (a ladder reaching zero, from a record that was never checked) is no net.
    const double net = pos.entry * (1 - dca_cover()) * (1 - params.sl_pct);
    if (net > 0 && std::isfinite(net)) pos.stop = net;
  }
  arm_next_safety(pos);
}

void Engine::arm_next_safety(Position& pos) {
  const int64_t m = ladder_count(params.dca_max_safety_orders, "dca_max_safety_orders");
  const int64_t n = pos.safety_filled;
  pos.next_safety_price.reset();
  if (n >= m) return;
  const double base =
      pos.first_entry && *pos.first_entry != 0 ? *pos.first_entry : pos.entry;
  const double price =
      base * (1 - settings::dca_drop(params.dca_step_pct, params.dca_step_scale, n));
  if (price > 0 && std::isfinite(price)) pos.next_safety_price = price;
}

void Engine::on_dca_safety_fill(const PendingOrder& order, double price, bool maker, int64_t i) {
  const int64_t t = candle_at(order.pair, i).t;
  auto id = order.meta.pos_id;
  Position* pos = id ? find_position(order.pair, *id) : nullptr;
  if (!pos) return;  // its cycle is over: nothing is booked
  const double fee = broker.fee(order.qty * price, maker);
  broker.cash -= order.qty * price / lev() + fee;
  ++bookings_;
  pos->entry = (pos->entry * pos->qty + price * order.qty) / (pos->qty + order.qty);
  pos->qty += order.qty;
  held_changed(*pos);
  pos->fees += fee;
  bump(pos->safety_filled);
  pos->tp = pos->entry * (1 + params.dca_tp_pct);
  arm_next_safety(*pos);
  std::string msg = "DCA add ";
  msg += pos->pair;
  msg += " #" + std::to_string(pos->safety_filled) + " @ " + text::fixed(price, 2) +
         " avg=" + text::fixed(pos->entry, 2) + " qty=" + text::fixed(pos->qty, 6);
  log(t, msg);
}

}  // namespace qm
