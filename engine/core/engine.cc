#include "engine/core/engine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/core/equity_sum.h"
#include "engine/core/errors.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

constexpr std::size_t NO_SLOT = std::numeric_limits<std::size_t>::max();
constexpr int64_t FUNDING_PERIOD = 8 * 3600;
// How far ahead of the bar being stepped run() asks for a pair's candles.
constexpr std::size_t CANDLES_AHEAD = 16;

// Index of the last candle with time <= t, or -1.
int64_t last_at_or_before(const Candles& cs, int64_t t) {
  auto it = std::upper_bound(cs.begin(), cs.end(), t,
                             [](int64_t v, const Candle& c) { return v < c.t; });
  return static_cast<int64_t>(it - cs.begin()) - 1;
}

// account_equity over the positions for which skip(k) is false.
template <typename Skip>
double equity_of(double cash, const std::vector<Position>& positions, double lev,
                 const PriceMap& prices, std::vector<std::size_t>* hints, Skip skip) {
  if (hints && hints->size() < positions.size()) hints->resize(positions.size());
  return equity_sum(cash, lev, [&](const auto& add) {
    for (std::size_t k = 0; k < positions.size(); ++k) {
      if (skip(k)) continue;
      const Position& p = positions[k];
      const std::optional<double> price = hints ? prices.get(p.pair, (*hints)[k]) : prices.get(p.pair);
      add(p.side, p.qty, p.entry, price.value_or(p.entry));
    }
  });
}

}  // namespace

// ---- PriceMap ----

void PriceMap::set(std::string_view pair, double price) {
  for (auto& [p, v] : items_)
    if (p == pair) {
      v = price;
      return;
    }
  items_.emplace_back(std::string(pair), price);
}

void PriceMap::put(std::size_t n, std::string_view pair, double price) {
  if (n >= items_.size()) {
    items_.emplace_back(pair, price);
    return;
  }
  if (items_[n].first != pair) items_[n].first.assign(pair);
  items_[n].second = price;
}

std::optional<double> PriceMap::get(std::string_view pair) const {
  for (const auto& [p, v] : items_)
    if (same_pair(p, pair)) return v;
  return std::nullopt;
}

std::optional<double> PriceMap::get(std::string_view pair, std::size_t& hint) const {
  if (hint < items_.size() && same_pair(items_[hint].first, pair)) return items_[hint].second;
  for (std::size_t k = 0; k < items_.size(); ++k)
    if (same_pair(items_[k].first, pair)) {
      hint = k;
      return items_[k].second;
    }
  return std::nullopt;
}

// ---- construction and signals ----

Engine::Engine(const Json& cfg_in, Broker& broker_in, const CandleMap& candles_in,
               SignalFactory make_signals)
    : cfg(cfg_in),
      params(EngineSettings::from(cfg)),
      broker(broker_in),
      candles(candles_in),
      make_signals_(std::move(make_signals)) {
  if (!make_signals_) throw ValueError("engine needs a signal factory");
  lev_ = params.futures ? params.leverage : 1.0;
  start_equity_ = peak_equity_ = day_start_equity_ = broker.cash;
  for (const auto& [pair, list] : candles) signals_.emplace_back(pair, make_signals_(cfg, list));
}

SignalSource* Engine::find_signals(std::string_view pair) const {
  // The sources are made in candle order, so a pair's slot is usually its place here.
  const uint32_t slot = find_slot(pair);
  if (slot < signals_.size() && same_pair(signals_[slot].first, pair))
    return signals_[slot].second.get();
  for (const auto& [p, s] : signals_)
    if (same_pair(p, pair)) return s.get();
  return nullptr;
}

const SignalSource& Engine::signals(std::string_view pair) const {
  SignalSource* s = find_signals(pair);
  if (!s) throw ValueError("no signals for pair " + std::string(pair));
  return *s;
}

void Engine::rebuild_signals(std::string_view pair) {
  const Candles& cs = (candles.begin() + static_cast<std::ptrdiff_t>(slot_of(pair)))->second;
  set_signals(pair, make_signals_(cfg, cs));
}

void Engine::set_signals(std::string_view pair, std::unique_ptr<SignalSource> source) {
  if (!source) throw ValueError("no signals given for pair " + std::string(pair));
  sig_by_slot_.clear();
  for (auto& [p, s] : signals_)
    if (p == pair) {
      s = std::move(source);
      return;
    }
  signals_.emplace_back(std::string(pair), std::move(source));
}

Engine::SlotSignals Engine::keep_signals(std::size_t slot, std::string_view pair) {
  const SignalSource& s = signals(pair);
  if (sig_by_slot_.size() <= slot) sig_by_slot_.resize(std::max(slot + 1, candles.size()));
  sig_by_slot_[slot] = {&s, dynamic_cast<const PairSignalSource*>(&s)};
  return sig_by_slot_[slot];
}

// ---- queries ----

std::optional<std::string> Engine::clear_pause() {
  std::optional<std::string> was = std::move(paused_reason_);
  paused_reason_.reset();
  loss_streak_ = 0;
  return was;
}

void Engine::move_capital(double delta) {
  start_equity_ += delta;
  peak_equity_ += delta;
  day_start_equity_ += delta;
}

void Engine::amend_order(std::size_t k, const OrderAmend& change) {
  settle_pending();  // k counts the orders still queued
  if (k >= pending_.size())
    throw ValueError("no pending order " + std::to_string(k) + " of " + std::to_string(pending_.size()));
  PendingOrder& o = pending_[k];
  if (change.qty) o.qty = *change.qty;
  if (change.price) o.price = *change.price;
  if (change.txid) o.meta.txid = *change.txid;
  if (change.kind) o.meta.kind = *change.kind;
  if (change.post) o.meta.post = *change.post;
  if (change.dead) o.meta.dead = *change.dead;
  if (change.retries) o.meta.retries = *change.retries;
}

void Engine::adopt(PendingOrder order) {
  auto same = [&](const PendingOrder& o) {
    return o.meta.txid.empty() && o.pair == order.pair && o.side == order.side &&
           o.purpose == order.purpose && o.placed_bar == order.placed_bar &&
           o.meta.pos_id == order.meta.pos_id && o.meta.level == order.meta.level;
  };
  settle_pending();
  auto it = std::find_if(pending_.begin(), pending_.end(), same);
  if (it != pending_.end())
    *it = std::move(order);  // the same pair and purpose: the index holds
  else
    Engine::place(std::move(order));
}

void Engine::attach_to_position(const std::string& entry_txid, int64_t pos_id) {
  for (PendingOrder& o : pending_)
    if (!o.meta.entry_id.empty() && o.meta.entry_id == entry_txid) o.meta.pos_id = pos_id;
}

void Engine::log(int64_t t, std::string_view msg) { log_parts(t, {msg}); }

void Engine::log_parts(int64_t t, std::initializer_list<std::string_view> parts) {
  if (!keep_events_) return;
  if (stamp_.empty() || t != stamp_t_) {
    stamp_.clear();
    append_utc_minute_text(stamp_, t);
    stamp_ += ' ';
    stamp_t_ = t;
  }
  std::size_t n = stamp_.size();
  for (std::string_view p : parts) n += p.size();
  // Sized once and written in place: appending part by part checks the room at every part.
  std::string line(n, '\0');
  char* out = line.data();
  std::memcpy(out, stamp_.data(), stamp_.size());
  out += stamp_.size();
  for (std::string_view p : parts) {
    if (!p.empty()) std::memcpy(out, p.data(), p.size());
    out += p.size();
  }
  events_.push_back(std::move(line));
}

double account_equity(double cash, const std::vector<Position>& positions, double lev,
                      const PriceMap& prices, std::vector<std::size_t>* hints) {
  return equity_of(cash, positions, lev, prices, hints, [](std::size_t) { return false; });
}

double Engine::equity(const PriceMap& prices) const {
  return equity_of(broker.cash, positions_, lev_, prices, &price_hints_,
                   [this](std::size_t k) { return closed(k); });
}

void Engine::remove_pending_at(std::size_t k) {
  settle_pending();  // k counts the orders still queued
  if (k >= pending_.size())
    throw ValueError("no pending order " + std::to_string(k) + " of " + std::to_string(pending_.size()));
  std::size_t j = 0;
  erase_pending_if([&](const PendingOrder&) { return j++ == k; });
}

std::size_t Engine::slot_of(std::string_view pair) const {
  const uint32_t slot = find_slot(pair);
  if (slot == PairIndex::NO_SLOT) throw ValueError("no candles for pair " + std::string(pair));
  return slot;
}

const Candle& Engine::candle_at(std::string_view pair, int64_t i) const {
  const Candles& cs = (candles.begin() + static_cast<std::ptrdiff_t>(slot_of(pair)))->second;
  if (i < 0 || i >= static_cast<int64_t>(cs.size()))
    throw ValueError("bar " + std::to_string(i) + " is outside the candles of " +
                     std::string(pair));
  return cs[static_cast<std::size_t>(i)];
}

void Engine::fill_prices(int64_t t, std::size_t slot, std::optional<int64_t> i,
                         PriceMap& out) const {
  std::size_t k = 0;
  std::size_t n = 0;  // entries written
  for (const auto& [pair, cs] : candles) {
    std::size_t s = k++;
    if (cs.empty()) continue;
    int64_t last = static_cast<int64_t>(cs.size()) - 1;
    if (s == slot && i) {
      if (*i < 0 || *i > last)
        throw ValueError("bar " + std::to_string(*i) + " is outside the candles of " + pair);
      out.put(n++, pair, cs[static_cast<std::size_t>(*i)].c);
      continue;
    }
    // Lists of the pairs mostly line up, so the probe usually hits.
    int64_t j = i ? std::min(*i, last) : last;
    if (j >= 0 && cs[static_cast<std::size_t>(j)].t == t) {
      out.put(n++, pair, cs[static_cast<std::size_t>(j)].c);
      continue;
    }
    int64_t at = last_at_or_before(cs, t);
    if (at >= 0) out.put(n++, pair, cs[static_cast<std::size_t>(at)].c);
  }
  out.truncate(n);
}

PriceMap Engine::prices_at(int64_t t, std::optional<std::string_view> pair,
                           std::optional<int64_t> i) const {
  std::size_t slot = NO_SLOT;
  if (pair) {
    std::size_t k = 0;
    for (const auto& entry : candles) {
      if (entry.first == *pair) slot = k;
      ++k;
    }
  }
  PriceMap out;
  fill_prices(t, slot, i, out);
  return out;
}

double Engine::exposure() const {
  double x = 0;
  for (std::size_t k = 0; k < positions_.size(); ++k)
    if (!closed(k)) x += positions_[k].notional();
  return x;
}

std::vector<const Position*> Engine::open_for(std::string_view pair) const {
  std::vector<const Position*> out;
  for (std::size_t k = 0; k < positions_.size(); ++k)
    if (!closed(k) && same_pair(positions_[k].pair, pair)) out.push_back(&positions_[k]);
  return out;
}

std::vector<int64_t> Engine::exiting_ids() const {
  std::vector<int64_t> out;
  for (std::size_t k = 0; k < pending_.size(); ++k) {
    const PendingOrder& o = pending_[k];
    if (o.purpose != Purpose::kExit || taken(k)) continue;
    auto id = o.meta.pos_id;
    if (id && std::find(out.begin(), out.end(), *id) == out.end()) out.push_back(*id);
  }
  return out;
}

bool Engine::is_exiting(int64_t id) const {
  for (std::size_t k = 0; k < pending_.size(); ++k)
    if (pending_[k].purpose == Purpose::kExit && !taken(k) &&
        pending_[k].meta.pos_id == id)
      return true;
  return false;
}

std::vector<const Position*> Engine::live_positions(std::optional<std::string_view> pair) const {
  std::vector<const Position*> out;
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    const Position& p = positions_[k];
    if (!closed(k) && (!pair || same_pair(p.pair, *pair)) && !is_exiting(p.id)) out.push_back(&p);
  }
  return out;
}

std::size_t Engine::count_live(std::optional<std::string_view> pair) const {
  std::size_t n = 0;
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    const Position& p = positions_[k];
    if (!closed(k) && (!pair || same_pair(p.pair, *pair)) && !is_exiting(p.id)) ++n;
  }
  return n;
}

Position* Engine::find_position(int64_t id) {
  for (std::size_t k = 0; k < positions_.size(); ++k)
    if (positions_[k].id == id && !closed(k)) return &positions_[k];
  return nullptr;
}

void Engine::remove_pending(std::string_view pair, Purpose purpose) {
  erase_pending_if(
      [&](const PendingOrder& o) { return o.purpose == purpose && same_pair(o.pair, pair); });
}

// ---- orders and booking ----

void Engine::place(PendingOrder order) {
  const bool follow = orders_followed();
  const uint32_t slot = follow ? find_slot(order.pair) : PairIndex::NO_SLOT;
  const Purpose purpose = order.purpose;
  pending_.push_back(std::move(order));
  if (follow)
    index_.order_added(slot, purpose);
  else
    index_stale_ = true;
}

Position& Engine::open_position(std::string_view pair, Side side, EntryEngine engine, double qty,
                                double price, int64_t t, double fee, std::optional<double> stop,
                                std::optional<double> tp, std::optional<int64_t> level) {
  broker.cash -= qty * price / lev_ + fee;
  ++bookings_;
  Position p;
  p.id = next_id_;
  p.pair = std::string(pair);
  p.side = side;
  p.engine = engine;
  p.qty = qty;
  p.entry = price;
  p.opened_t = t;
  p.fees = fee;
  p.stop = stop;
  p.tp = tp;
  p.high_water = price;
  p.level = level;
  bump(next_id_);
  const bool follow = positions_followed();
  // An index that does not follow this change loses the closed marks: the list goes compact
  // first.
  if (!follow) settle_positions();
  positions_.push_back(std::move(p));
  if (follow) {
    const uint32_t slot = find_slot(pair);
    index_.position_added(slot);
    held_values_.push_back({qty, price, slot, side});
  } else {
    index_stale_ = true;
  }
  bump(trades_today_);
  Position& pos = positions_.back();
  if (keep_events_) {
    const std::string qty_text = text::fixed(qty, 6);
    const std::string price_text = text::fixed(price, 2);
    const std::string stop_text = text::repr(stop);
    const std::string tp_text = text::repr(tp);
    log(t, "OPEN ", to_text(side), " ", pair, " qty=", qty_text, " @ ", price_text, " stop=",
        stop_text, " tp=", tp_text, " [", to_text(engine), "]");
  }
  return pos;
}

void Engine::close_position(Position& pos, double price, int64_t t, bool maker,
                            std::string_view reason, std::optional<double> qty) {
  double q = (qty && *qty != 0) ? *qty : pos.qty;
  double fee = broker.fee(q * price, maker);
  double gross = unrealized_profit(pos.side, pos.entry, price, q);
  broker.cash += q * pos.entry / lev_ + gross - fee;
  ++bookings_;
  // A position can only be held at zero when restored so; it then carries all its fees.
  double share = pos.qty != 0 ? pos.fees * q / pos.qty : pos.fees;
  double net = gross - fee - share;
  trades_.push_back(Trade{pos.pair, pos.side, pos.engine, q, pos.entry, price, pos.opened_t, t,
                         net, fee + share, std::string(reason)});
  if (keep_events_) {
    const std::string qty_text = text::fixed(q, 6);
    const std::string price_text = text::fixed(price, 2);
    const std::string pnl_text = text::signed_fixed(net, 2);
    log(t, "CLOSE ", to_text(pos.side), " ", pos.pair, " qty=", qty_text, " @ ", price_text,
        " pnl=", pnl_text, " (", reason, ")");
  }
  if (net < 0) {
    bump(loss_streak_);
    last_loss_t_[pos.pair] = t;
  } else {
    loss_streak_ = 0;
  }
  pos.qty -= q;
  pos.fees -= share;
  if (!(pos.qty <= 1e-12)) {
    held_changed(pos);
  } else {
    const int64_t id = pos.id;
    const bool dca = pos.engine == EntryEngine::kDca;
    const std::string pair = dca ? pos.pair : std::string();
    // pos is mostly the list's own entry; else it is found by its id.
    std::size_t at = place_in_list(pos);
    if (at >= positions_.size() || positions_[at].id != id || closed(at)) {
      at = 0;
      while (at < positions_.size() && (positions_[at].id != id || closed(at))) ++at;
    }
    if (at < positions_.size()) erase_position_at(at);
    // A closed cycle's resting follow-up goes with it, whatever closed it; left behind it
    // would hold back the follow-ups of the pair's next cycle.
    if (dca)
      erase_pending_if([&](const PendingOrder& o) {
        return o.purpose == Purpose::kDcaSafety && o.pair == pair &&
               o.meta.pos_id == id;
      });
  }
}

void Engine::on_fill(const PendingOrder& order, double price, bool maker, int64_t i) {
  int64_t t = candle_at(order.pair, i).t;
  switch (order.purpose) {
    case Purpose::kEntry: {
      Side side = need_meta(order.meta.side, "side");
      EntryEngine engine = need_meta(order.meta.engine, "engine");
      if (engine == EntryEngine::kDca) dca_cover();  // refused before anything is booked
      double fee = broker.fee(order.qty * price, maker);
      std::optional<double> stop = initial_stop(order.pair, i, price, side);
      std::optional<double> tp;
      if (params.tp_pct > 0)
        tp = side == Side::kLong ? price * (1 + params.tp_pct) : price * (1 - params.tp_pct);
      Position& pos = open_position(order.pair, side, engine, order.qty, price, t, fee, stop, tp);
      if (engine == EntryEngine::kDca) dca_arm(pos);
      return;
    }
    case Purpose::kExit: {
      Position* pos = find_position(order.pair, need_meta(order.meta.pos_id, "pos_id"));
      if (!pos) return;  // a stop closed it first
      close_position(*pos, price, t, maker,
                     order.meta.reason.empty() ? "exit" : order.meta.reason);
      return;
    }
    case Purpose::kGridBuy:
      on_grid_buy_fill(order, price, maker, i, t);
      return;
    case Purpose::kGridSell:
      on_grid_sell_fill(order, price, maker, i, t);
      return;
    case Purpose::kDcaSafety:
      on_dca_safety_fill(order, price, maker, i);
      return;
    case Purpose::kProtect:
      return;
  }
}

// ---- the bar step ----

void Engine::step(std::string_view pair, int64_t i) {
  Ownership own(*this, false);
  step_slot(slot_of(pair), i);
}

void Engine::step_slot(std::size_t slot, int64_t i) {
  const auto& entry = *(candles.begin() + static_cast<std::ptrdiff_t>(slot));
  const std::string& pair = entry.first;
  const Candles& cs = entry.second;
  if (i < 0 || i >= static_cast<int64_t>(cs.size()))
    throw ValueError("bar " + std::to_string(i) + " is outside the candles of " + pair);
  const Candle& bar = cs[static_cast<std::size_t>(i)];
  const int64_t t = bar.t;
  slot_hint_ = slot;
  const auto pslot = static_cast<uint32_t>(slot);
  const SlotSignals ss = slot_signals(slot, pair);
  const SignalSource& sig = *ss.source;
  // A ladder count that cannot be used (a restored record is not checked again) stops the
  // step before anything changes, rather than in the middle of it.
  if (!ladder_checked_) {
    if (params.entry_engine == EntryEngine::kGrid) ladder_count(params.grid_levels, "grid_levels");
    if (params.entry_engine == EntryEngine::kDca)
      ladder_count(params.dca_max_safety_orders, "dca_max_safety_orders");
    ladder_checked_ = true;
  }

  // 0. Equity at the start of the step and the day's counters.
  slot_prices(t, slot, i);
  const double e0 = slot_equity();
  const uint64_t booked = bookings_;
  const double cash0 = broker.cash;
  const std::size_t held0 = held_count();
  roll_day(t, e0);
  // A pair with no order and no position has nothing to fill, exit or count in phases 1, 2
  // and 4, which then are not even called: most steps are of such pairs.
  const PairIndex& idx = index();
  const bool busy = !idx.orders_of(pslot).empty() || !idx.positions_of(pslot).empty();
  if (busy) step_orders(pslot, bar, i);

  // 3. Futures funding, every eight hours of bar time while anything is open.
  if (params.futures && held_count() > 0 && span(t, last_funding_t_) >= FUNDING_PERIOD) {
    for (std::size_t k = 0; k < positions_.size(); ++k) {
      if (closed(k)) continue;
      const Position& p = positions_[k];
      double f = p.notional() * params.funding_rate_pct_8h;
      if (p.side == Side::kShort) f = -f;
      broker.cash -= f;
      broker.funding_paid += f;
    }
    ++bookings_;
    last_funding_t_ = t;
  }

  if (busy) close_time_exits(pslot, pair, bar, i, ss);

  // 5. Entries, all seeing the equity from the start of the step.
  switch (params.entry_engine) {
    case EntryEngine::kGrid:
      grid_step_at(pslot, pair, bar, i, e0);
      break;
    case EntryEngine::kDca:
      dca_step(pair, i, sig, e0);
      break;
    default:
      // As signal_entries: a pending entry first, then the signal (most bars give none). A
      // pair that had no order before phase 1 has none now: only its own fills and exits
      // could have queued one.
      if (!busy || !slot_has_order(pslot, Purpose::kEntry))
        if (const std::optional<Side> side = ss.pair ? ss.pair->entry(static_cast<std::size_t>(i))
                                                     : sig.entry(static_cast<std::size_t>(i)))
          try_entry(pair, bar, i, *side, e0);
      break;
  }

  // 6. Mark equity at the same prices.
  const double e1 = booked == bookings_ && cash0 == broker.cash && held0 == held_count()
                        ? e0
                        : slot_equity();
  peak_equity_ = std::max(peak_equity_, e1);
  equity_curve_.emplace_back(t, e1);
}

void Engine::step_orders(uint32_t pslot, const Candle& bar, int64_t i) {
  // 1. Pending orders of the pair, as they stand now, in queue order. Orders queued by a
  // fill here land past the walk's end and are first tried on the next bar; orders that a
  // fill removes (the follow-up of a closed DCA position) are not tried.
  // The walk's place lives in locals and goes to walk_ only around a booking, which may
  // remove orders.
  const int64_t t = bar.t;
  std::size_t k = 0;
  std::size_t end = pending_.size();
  walk_.active = true;
  struct WalkDone {
    PendingWalk& w;
    ~WalkDone() { w.active = false; }
  } walk_done{walk_};
  // The pair's list of orders is looked up again only after a change to the lists (a
  // cancel or a booking); an order that does not fill changes nothing, so the next one is
  // simply the list's next entry.
  const PairIndex::List* mine = nullptr;
  std::size_t at = 0;  // place in *mine of the next order to try
  while (k < end) {
    if (!mine) {
      mine = &index().orders_of(pslot);
      at = static_cast<std::size_t>(std::lower_bound(mine->begin(), mine->end(), k) -
                                    mine->begin());
      // The orders were last read a whole bar time ago and are mostly out of the nearest
      // caches: asking for all of them at once overlaps the waits that reading them one by
      // one, each behind the broker's call for the one before, would add up.
      if (k == 0)
        for (uint32_t j : *mine) __builtin_prefetch(&pending_[j]);
    }
    if (at >= mine->size() || (*mine)[at] >= end) break;
    k = (*mine)[at];
    PendingOrder& o = pending_[k];
    if (o.purpose == Purpose::kEntry &&
        span(i, o.placed_bar) > params.limit_timeout_bars) {
      std::string msg = "CANCEL ";
      msg += to_text(o.purpose);
      msg += ' ';
      msg += to_text(o.side);
      msg += ' ';
      msg += o.pair;
      msg += " @ " + text::repr(o.price) + " (timed out)";
      walk_.next = k + 1;
      walk_.end = end;
      erase_pending_at(k);
      k = walk_.next;
      end = walk_.end;
      mine = nullptr;
      log(t, msg);
      continue;
    }
    std::optional<Fill> fill = broker.try_fill(o, bar);
    if (!fill) {
      ++k;
      ++at;
      continue;
    }
    PendingOrder filled = std::move(o);
    walk_.next = k + 1;
    walk_.end = end;
    erase_pending_at(k);
    on_fill(filled, fill->price, fill->maker, i);
    k = walk_.next;
    end = walk_.end;
    mine = nullptr;
  }
  walk_.active = false;

  // 2. Intrabar exits of the pair's positions open now.
  ids_.clear();
  for (uint32_t k2 : index().positions_of(pslot)) ids_.push_back(positions_[k2].id);
  for (int64_t id : ids_)
    if (Position* p = find_held(pslot, id)) check_exits_intrabar(*p, bar, i);
}

void Engine::close_time_exits(uint32_t pslot, const std::string& pair, const Candle& bar,
                              int64_t i, SlotSignals ss) {
  // 4. Close-time exits. A position that already has an exit queued gets no second one
  // (live, the first may still be working on the exchange).
  const int64_t t = bar.t;
  const SignalSource& sig = *ss.source;
  ids_.clear();
  for (uint32_t k2 : index().positions_of(pslot)) ids_.push_back(positions_[k2].id);
  // The exits standing before this phase; those it queues are for other positions.
  exiting_.clear();
  if (!ids_.empty())
    for (uint32_t k2 : index().exits())
      if (auto id = pending_[k2].meta.pos_id) exiting_.push_back(*id);
  for (int64_t id : ids_) {
    Position* p = find_held(pslot, id);
    if (!p) continue;
    bump(p->bars_open);
    if (std::find(exiting_.begin(), exiting_.end(), id) != exiting_.end()) continue;
    std::string_view reason;
    if (is_signal_engine(p->engine) &&
        (ss.pair ? ss.pair->exit_signal(static_cast<std::size_t>(i), p->side)
                 : sig.exit_signal(static_cast<std::size_t>(i), p->side))) {
      reason = EXIT_SIGNAL;
    } else if (params.time_exit_hours > 0 &&
               span(t, p->opened_t) >= params.time_exit_hours * 3600 &&
               p->unrealized(bar.c) / p->notional() < params.time_exit_min_profit_pct &&
               p->engine != EntryEngine::kGrid) {
      reason = EXIT_TIME;
    } else if (params.flat_at_session_end && !sig.in_session(static_cast<std::size_t>(i)) &&
               p->engine != EntryEngine::kGrid) {
      reason = EXIT_SESSION_END;
    }
    if (reason.empty()) continue;
    PendingOrder exit{pair, closing_side(p->side), p->qty, std::nullopt, Purpose::kExit, i,
                      {}};
    exit.meta.pos_id = id;
    exit.meta.reason = reason;
    place(std::move(exit));
    if (Position* q = find_held(pslot, id)) q->tp.reset();
  }
}

void Engine::signal_entries(std::string_view pair, int64_t i, const SignalSource& sig,
                            double equity) {
  // The bar is read only once an entry is due, as the step reads it.
  if (has_order(pair, Purpose::kEntry)) return;
  const std::optional<Side> side = sig.entry(static_cast<std::size_t>(i));
  if (!side) return;
  try_entry(pair, candle_at(pair, i), i, *side, equity);
}

void Engine::try_entry(std::string_view pair, const Candle& bar, int64_t i, Side side,
                       double equity) {
  auto skip = [&](std::string_view why) {
    log(bar.t, "skip ", to_text(side), " ", pair, ": ", why);
  };
  if (const std::optional<std::string_view> why = refusal(pair, bar.t, equity)) {
    skip(*why);
    return;
  }
  double price = bar.c;
  std::optional<double> stop = initial_stop(pair, i, price, side);
  double qty = size_for(price, stop, equity);
  if (qty <= 0) {
    skip("size 0");
    return;
  }
  PendingOrder o{std::string(pair), opening_side(side), qty, std::nullopt, Purpose::kEntry, i,
                 {}};
  if (params.limit_orders) o.price = price;
  o.meta.side = side;
  o.meta.engine = params.entry_engine;
  place(std::move(o));
}

// ---- the backtest walk ----

Engine& Engine::run(const std::function<void(int64_t)>& on_bar) {
  std::size_t total = 0;
  for (const auto& entry : candles) total += entry.second.size();
  equity_curve_.reserve(equity_curve_.size() + total);
  std::vector<std::size_t> next(candles.size(), 0);
  Ownership own(*this, true);
  // The next time is the earliest next candle of any pair. A pass over the pairs steps those
  // at that time and finds the time after it on the way; only the owner's on_bar can change
  // the lists, after which it is found afresh.
  bool any = false;
  int64_t now = 0;
  auto earliest = [&] {
    any = false;
    std::size_t k = 0;
    for (const auto& entry : candles) {
      const Candles& cs = entry.second;
      if (next[k] < cs.size() && (!any || cs[next[k]].t < now)) {
        now = cs[next[k]].t;
        any = true;
      }
      ++k;
    }
  };
  earliest();
  while (any) {
    bool more = false;
    int64_t after = 0;
    std::size_t k = 0;
    for (const auto& entry : candles) {
      const Candles& cs = entry.second;
      std::size_t n = next[k];
      if (n < cs.size() && cs[n].t == now) {
        // With more pairs than the processor follows streams of reads, the candles of the
        // coming bars are asked for ahead of time.
        if (n + CANDLES_AHEAD < cs.size()) __builtin_prefetch(&cs[n + CANDLES_AHEAD]);
        step_slot(k, static_cast<int64_t>(n));
        next[k] = ++n;
        // Each candle is checked against the one before as the walk comes to it, before it
        // is stepped: checking every list first would read all the candles an extra time,
        // cold, before the walk reads them again.
        if (n < cs.size() && cs[n].t <= cs[n - 1].t)
          throw ValueError("candles of " + entry.first +
                           " are not in strictly rising time order");
      }
      if (n < cs.size() && (!more || cs[n].t < after)) {
        after = cs[n].t;
        more = true;
      }
      ++k;
    }
    // Taken orders and closed positions leave their list once they make up half of it: a
    // pass over the list then serves at least as many removals as it visits entries,
    // whatever the number of pairs.
    if (index_.taken_count() * 2 >= pending_.size()) settle_pending();
    if (index_.closed_count() * 2 >= positions_.size()) settle_positions();
    if (on_bar) {
      // The caller may change anything; the engine takes its lists over afresh after.
      hand_back();
      on_bar(now);
      take_over(true);
      earliest();
      continue;
    }
    any = more;
    now = after;
  }
  return *this;
}

void Engine::close_all(std::string_view reason) {
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    if (closed(k)) continue;
    const Position& p = positions_[k];
    auto it = candles.find(p.pair);
    if (it == candles.end() || it->second.empty())
      throw ValueError("no candles to close " + p.pair + " at");
  }
  ids_.clear();
  for (std::size_t k = 0; k < positions_.size(); ++k)
    if (!closed(k)) ids_.push_back(positions_[k].id);
  for (int64_t id : ids_) {
    Position* p = find_position(id);
    if (!p) continue;
    const Candle& last = candles.find(p->pair)->second.back();
    close_position(*p, last.c, last.t, false, reason);
  }
}

}  // namespace qm
