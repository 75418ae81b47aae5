/*
 * Keeps ascending lists of row numbers: untaken orders by slot, untaken exit orders across slots,
 * and open positions by slot. Parallel arrays hold each row's slot and flags, and the lists can be
 * rebuilt from them. Adding appends the highest number; erasing a row renumbers those above it;
 * taking an order or closing a position drops it from the lists but keeps its row, so other
 * numbers stand until a later compaction.
 */
#include "engine/core/pair_index.h"

#include <algorithm>

namespace qm {

// Entries above k drop by one even when k itself is not listed: {1, 3, 5} becomes {1, 4} for k = 3
// and {1, 2, 4} for k = 2.
void PairIndex::erase_from(List& list, std::size_t k) {
  // The entries above k are the list's tail: found by a search, then lowered in one plain
  // loop (which the compiler vectorises) rather than one compare and branch per entry.
  if (list.empty() || list.back() < k) return;
  const auto tail = std::upper_bound(list.begin(), list.end(), k);
  for (auto it = tail; it != list.end(); ++it) --*it;
  if (tail != list.begin() && *(tail - 1) == k) list.erase(tail - 1);
}

void PairIndex::index_orders() {
  for (List& l : orders_) l.clear();
  exits_.clear();
  for (std::size_t k = 0; k < order_slot_.size(); ++k) {
    if (order_taken_[k]) continue;
    if (order_slot_[k] != NO_SLOT) orders_[order_slot_[k]].push_back(static_cast<uint32_t>(k));
    if (order_exit_[k]) exits_.push_back(static_cast<uint32_t>(k));
  }
}

void PairIndex::order_added(uint32_t slot, Purpose purpose) {
  const auto k = static_cast<uint32_t>(order_slot_.size());
  order_slot_.push_back(slot);
  order_exit_.push_back(purpose == Purpose::kExit);
  order_taken_.push_back(0);
  if (slot != NO_SLOT) orders_[slot].push_back(k);
  if (purpose == Purpose::kExit) exits_.push_back(k);
}

void PairIndex::order_erased(std::size_t k) {
  if (order_taken_[k]) --taken_count_;
  order_slot_.erase(order_slot_.begin() + static_cast<std::ptrdiff_t>(k));
  order_exit_.erase(order_exit_.begin() + static_cast<std::ptrdiff_t>(k));
  order_taken_.erase(order_taken_.begin() + static_cast<std::ptrdiff_t>(k));
  // Every list is visited, since any slot may hold numbers above k.
  for (List& l : orders_) erase_from(l, k);
  erase_from(exits_, k);
}

void PairIndex::order_taken(std::size_t k) {
  if (order_taken_[k]) return;
  order_taken_[k] = 1;
  ++taken_count_;
  auto drop = [k](List& list) {
    auto it = std::lower_bound(list.begin(), list.end(), k);
    if (it != list.end() && *it == k) list.erase(it);
  };
  if (order_slot_[k] != NO_SLOT) drop(orders_[order_slot_[k]]);
  if (order_exit_[k]) drop(exits_);
}

// Clears the marks only; the lists take these orders back when index_orders next runs.
void PairIndex::forget_taken() {
  order_taken_.assign(order_taken_.size(), 0);
  taken_count_ = 0;
}

// Copies one row and leaves lists and taken_count_ stale, so a run of moves must end with
// orders_truncated, which recounts and rebuilds both.
void PairIndex::order_moved(std::size_t from, std::size_t to) {
  order_slot_[to] = order_slot_[from];
  order_exit_[to] = order_exit_[from];
  order_taken_[to] = order_taken_[from];
}

void PairIndex::orders_truncated(std::size_t n) {
  order_slot_.resize(n);
  order_exit_.resize(n);
  order_taken_.resize(n);
  taken_count_ = static_cast<std::size_t>(std::count(order_taken_.begin(), order_taken_.end(), 1));
  index_orders();
}

void PairIndex::index_positions() {
  for (List& l : held_) l.clear();
  for (std::size_t k = 0; k < pos_slot_.size(); ++k)
    if (pos_slot_[k] != NO_SLOT && !pos_closed_[k])
      held_[pos_slot_[k]].push_back(static_cast<uint32_t>(k));
  // held_end_ is one past a slot's last open position, or 0 when it has none.
  held_end_.assign(held_.size(), 0);
  for (std::size_t s = 0; s < held_.size(); ++s)
    if (!held_[s].empty()) held_end_[s] = held_[s].back() + 1;
}

void PairIndex::position_added(uint32_t slot) {
  const auto k = static_cast<uint32_t>(pos_slot_.size());
  pos_slot_.push_back(slot);
  pos_closed_.push_back(0);
  if (slot != NO_SLOT) {
    held_[slot].push_back(k);
    held_end_[slot] = k + 1;
  }
}

void PairIndex::position_erased(std::size_t k) {
  if (pos_closed_[k]) --closed_count_;
  pos_slot_.erase(pos_slot_.begin() + static_cast<std::ptrdiff_t>(k));
  pos_closed_.erase(pos_closed_.begin() + static_cast<std::ptrdiff_t>(k));
  // Only the lists holding k or a later position change.
  for (std::size_t s = 0; s < held_end_.size(); ++s) {
    // The slot's last open position lies below k, so nothing in its list shifts.
    if (held_end_[s] <= k) continue;
    List& l = held_[s];
    erase_from(l, k);
    held_end_[s] = l.empty() ? 0 : l.back() + 1;
  }
}

void PairIndex::position_closed(std::size_t k) {
  if (pos_closed_[k]) return;
  pos_closed_[k] = 1;
  ++closed_count_;
  const uint32_t s = pos_slot_[k];
  if (s == NO_SLOT) return;
  List& l = held_[s];
  auto it = std::lower_bound(l.begin(), l.end(), k);
  if (it != l.end() && *it == k) l.erase(it);
  held_end_[s] = l.empty() ? 0 : l.back() + 1;
}

// The number position k will have once closed rows are compacted away: with rows 1 and 3 closed, k
// = 4 gives 2. k may equal the row count but not exceed it.
std::size_t PairIndex::open_before(std::size_t k) const {
  if (closed_count_ == 0) return k;
  return k - static_cast<std::size_t>(std::count(pos_closed_.begin(),
                                                 pos_closed_.begin() + static_cast<std::ptrdiff_t>(k), 1));
}

void PairIndex::positions_compacted() {
  std::size_t kept = 0;
  // kept never passes k, so the copy down overwrites no row still to be read.
  for (std::size_t k = 0; k < pos_slot_.size(); ++k)
    if (!pos_closed_[k]) pos_slot_[kept++] = pos_slot_[k];
  pos_slot_.resize(kept);
  pos_closed_.assign(kept, 0);
  closed_count_ = 0;
  index_positions();
}

}  // namespace qm
