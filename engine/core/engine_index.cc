// Engine: the index of pending orders and positions by pair slot, and the prices and equity
// of a bar time kept between the pairs that step at that time.
#include <algorithm>
#include <functional>

#include "engine/core/engine.h"
#include "engine/core/equity_sum.h"
#include "engine/core/errors.h"

namespace qm {

uint32_t Engine::find_slot(std::string_view pair) const {
  const std::size_t n = candles.size();
  if (slot_hint_ < n) {
    // A step passes its pair as the candle map's own key: then no text is compared.
    const std::string& key = (candles.begin() + static_cast<std::ptrdiff_t>(slot_hint_))->first;
    if ((key.data() == pair.data() && key.size() == pair.size()) || same_pair(key, pair))
      return static_cast<uint32_t>(slot_hint_);
  }
  std::size_t k = 0;
  for (const auto& entry : candles) {
    if (same_pair(entry.first, pair)) {
      slot_hint_ = k;
      return static_cast<uint32_t>(k);
    }
    ++k;
  }
  return PairIndex::NO_SLOT;
}

const PairIndex& Engine::rebuild_index() {
  settle_pending();  // the closed positions' marks outlive a rebuild (PairIndex::rebuild)
  index_.rebuild(candles.size(), pending_, positions_,
                 [this](std::string_view pair) { return find_slot(pair); });
  held_values_.clear();
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    if (index_.closed(k)) continue;
    const Position& p = positions_[k];
    held_values_.push_back({p.qty, p.entry, index_.position_slot(k), p.side});
  }
  index_stale_ = false;
  return index_;
}

void Engine::take_over(bool run) {
  owned_ = true;
  in_run_ = run;
  index_stale_ = true;
  px_set_ = false;
  equity_mark_.set = false;
  sig_by_slot_.clear();
}

void Engine::hand_back() {
  settle_positions();
  settle_pending();
  owned_ = false;
  in_run_ = false;
}

void Engine::settle_pending() {
  if (holes()) erase_pending_if([](const PendingOrder&) { return false; });
}

void Engine::settle_positions() {
  if (!closed_held()) return;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < positions_.size(); ++k) {
    if (index_.closed(k)) continue;
    if (kept != k) positions_[kept] = std::move(positions_[k]);
    ++kept;
  }
  positions_.erase(positions_.begin() + static_cast<std::ptrdiff_t>(kept), positions_.end());
  index_.positions_compacted();
}

void Engine::erase_pending_at(std::size_t k) {
  const bool follow = orders_followed();
  if (follow && in_run_) {
    index_.order_taken(k);
    return;
  }
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(k));
  if (walk_.active) {
    if (k < walk_.next) --walk_.next;
    if (k < walk_.end) --walk_.end;
  }
  if (follow)
    index_.order_erased(k);
  else
    index_stale_ = true;
}

void Engine::erase_position_at(std::size_t k) {
  const bool follow = positions_followed();
  if (follow)
    held_values_.erase(held_values_.begin() + static_cast<std::ptrdiff_t>(index_.open_before(k)));
  if (follow && in_run_) {
    index_.position_closed(k);
    return;
  }
  // The index keeps its per-position marks in line with the list even when it is to be
  // built again, so that the closed ones stay known.
  const bool aligned = index_.position_count() == positions_.size();
  positions_.erase(positions_.begin() + static_cast<std::ptrdiff_t>(k));
  if (aligned) index_.position_erased(k);
  if (!follow) index_stale_ = true;
}

std::size_t Engine::place_in_list(const Position& pos) const {
  // std::less gives a total order over pointers, also to objects outside the list.
  const std::less<const Position*> before;
  const Position* first = positions_.data();
  if (before(&pos, first) || !before(&pos, first + positions_.size())) return positions_.size();
  return static_cast<std::size_t>(&pos - first);
}

void Engine::held_changed(const Position& pos) {
  if (!positions_followed()) return;  // built afresh with the index
  const std::size_t k = place_in_list(pos);
  if (k == positions_.size()) return;
  HeldValue& v = held_values_[index_.open_before(k)];
  v.qty = pos.qty;
  v.entry = pos.entry;
}

Position* Engine::find_held(uint32_t slot, int64_t id) {
  for (uint32_t k : index().positions_of(slot))
    if (positions_[k].id == id) return &positions_[k];
  return nullptr;
}

Position* Engine::find_position(std::string_view pair, int64_t id) {
  const uint32_t slot = find_slot(pair);
  if (slot != PairIndex::NO_SLOT)
    if (Position* p = find_held(slot, id)) return p;
  return find_position(id);
}

bool Engine::has_order(std::string_view pair, Purpose purpose) {
  const uint32_t slot = find_slot(pair);
  if (slot == PairIndex::NO_SLOT) {
    for (std::size_t k = 0; k < pending_.size(); ++k)
      if (!taken(k) && pending_[k].purpose == purpose && same_pair(pending_[k].pair, pair))
        return true;
    return false;
  }
  return slot_has_order(slot, purpose);
}

void Engine::fill_slot_prices(int64_t t, std::size_t slot, int64_t i) {
  const auto& [pair, cs] = *(candles.begin() + static_cast<std::ptrdiff_t>(slot));
  if (i < 0 || i >= static_cast<int64_t>(cs.size()))
    throw ValueError("bar " + std::to_string(i) + " is outside the candles of " + pair);
  equity_mark_.set = false;
  // Each slot's close is looked up when first asked for (mostly only the slots with a
  // position are).
  px_.resize(candles.size());
  px_has_.assign(candles.size(), PX_UNKNOWN);
  px_slot_ = slot;
  px_i_ = i;
  // Only run() steps in time order; a lone step fills its prices afresh each time.
  px_set_ = owned_;
  px_t_ = t;
}

bool Engine::find_slot_close(std::size_t s) {
  const Candles& cs = (candles.begin() + static_cast<std::ptrdiff_t>(s))->second;
  int64_t at = -1;
  if (s == px_slot_) {
    at = px_i_;
  } else if (!cs.empty()) {
    // Lists of the pairs mostly line up, so the probe usually hits.
    const int64_t j = std::min(px_i_, static_cast<int64_t>(cs.size()) - 1);
    if (j >= 0 && cs[static_cast<std::size_t>(j)].t == px_t_) {
      at = j;
    } else {
      auto it = std::upper_bound(cs.begin(), cs.end(), px_t_,
                                 [](int64_t v, const Candle& c) { return v < c.t; });
      at = static_cast<int64_t>(it - cs.begin()) - 1;
    }
  }
  if (at >= 0) px_[s] = cs[static_cast<std::size_t>(at)].c;
  px_has_[s] = at >= 0 ? PX_KNOWN : PX_NONE;
  return at >= 0;
}

double Engine::count_slot_equity() {
  index();  // brings held_values_ up to date
  // The terms in list order onto the cash from the contiguous values, as account_equity
  // counts them.
  const double e = equity_sum(broker.cash, lev_, [&](const auto& add) {
    for (const HeldValue& v : held_values_)
      add(v.side, v.qty, v.entry, v.slot != PairIndex::NO_SLOT && has_slot_close(v.slot) ? px_[v.slot] : v.entry);
  });
  equity_mark_ = {px_set_, bookings_, broker.cash, held_count(), e};
  return e;
}

}  // namespace qm
