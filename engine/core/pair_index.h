// Where each pair's pending orders and open positions sit in the engine's two lists, by the
// pair's slot in the candle map, so that a bar step visits its own pair's orders and
// positions and not everyone's. The index holds list positions only; it follows the lists
// through the changes its owner reports and is built again from the lists otherwise. It
// also marks pending orders taken out and positions closed but not yet removed from their
// lists (see Engine::erase_pending_at, Engine::erase_position_at): they are in no list by slot.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/core/records.h"

namespace qm {

class PairIndex {
 public:
  // The slot of a pair that has no candles.
  static constexpr uint32_t NO_SLOT = std::numeric_limits<uint32_t>::max();
  using List = std::vector<uint32_t>;  // positions in a list, ascending

  // Indexes both lists from scratch over `slots` slots; slot_of(pair) gives a pair's slot,
  // NO_SLOT when it has none. Taken orders are forgotten; closed positions stay closed when
  // the positions list still has the length the index knows (their marks are its own).
  template <typename SlotOf>
  void rebuild(std::size_t slots, const std::vector<PendingOrder>& pending,
               const std::vector<Position>& positions, SlotOf slot_of);

  // ---- pending orders ----
  // An order was appended to the pending list.
  void order_added(uint32_t slot, Purpose purpose);
  // Order k left the list; the orders after it moved down by one.
  void order_erased(std::size_t k);
  // Order k was taken out but stays in the list, to be removed later; the others stay put.
  void order_taken(std::size_t k);
  bool taken(std::size_t k) const { return order_taken_[k] != 0; }
  std::size_t taken_count() const { return taken_count_; }
  // Forgets the taken marks (the list was compacted by someone who did not report it).
  void forget_taken();
  // During a compaction of the list: order `from` now sits at `to` (to <= from). Then
  // orders_truncated(n) ends the list at n orders and brings the lists by slot up to date.
  // Taken orders must not be moved: a compaction drops them.
  void order_moved(std::size_t from, std::size_t to);
  void orders_truncated(std::size_t n);
  // The slot's orders, in queue order.
  const List& orders_of(uint32_t slot) const { return orders_[slot]; }
  // The "exit" orders of every pair, in queue order.
  const List& exits() const { return exits_; }
  std::size_t order_count() const { return order_slot_.size(); }

  // ---- open positions ----
  // A position was appended to the positions list.
  void position_added(uint32_t slot);
  // Position k left the list; the positions after it moved down by one.
  void position_erased(std::size_t k);
  // Position k was closed but stays in the list, to be removed later; the others stay put.
  void position_closed(std::size_t k);
  bool closed(std::size_t k) const { return pos_closed_[k] != 0; }
  std::size_t closed_count() const { return closed_count_; }
  // How many positions before k are not closed: k's place in the list once compacted.
  std::size_t open_before(std::size_t k) const;
  // The list was compacted by dropping every closed position and keeping the others' order;
  // the index follows in one pass.
  void positions_compacted();
  // The slot's positions that are not closed, in list order.
  const List& positions_of(uint32_t slot) const { return held_[slot]; }
  // Slot of position k.
  uint32_t position_slot(std::size_t k) const { return pos_slot_[k]; }
  std::size_t position_count() const { return pos_slot_.size(); }

 private:
  // Drops k from a list and moves the entries above it down by one.
  static void erase_from(List& list, std::size_t k);
  void index_orders();

  std::vector<List> orders_;
  List exits_;
  std::vector<uint32_t> order_slot_;  // per pending order
  std::vector<char> order_exit_;      // per pending order: purpose is "exit"
  std::vector<char> order_taken_;     // per pending order: taken out (order_taken)
  std::size_t taken_count_ = 0;
  std::vector<List> held_;
  // Per slot: its list's last position + 1, 0 for an empty list. A removal reads this short
  // array to find the lists it must change, rather than every slot's list.
  std::vector<uint32_t> held_end_;
  std::vector<uint32_t> pos_slot_;  // per position
  std::vector<char> pos_closed_;    // per position: closed (position_closed)
  std::size_t closed_count_ = 0;
  // The lists by slot and their ends, from pos_slot_ and pos_closed_.
  void index_positions();
};

template <typename SlotOf>
void PairIndex::rebuild(std::size_t slots, const std::vector<PendingOrder>& pending,
                        const std::vector<Position>& positions, SlotOf slot_of) {
  orders_.resize(slots);
  held_.resize(slots);
  order_slot_.clear();
  order_exit_.clear();
  order_taken_.assign(pending.size(), 0);
  taken_count_ = 0;
  for (const PendingOrder& o : pending) {
    order_slot_.push_back(slot_of(o.pair));
    order_exit_.push_back(o.purpose == Purpose::kExit);
  }
  index_orders();
  if (pos_closed_.size() != positions.size()) {
    pos_closed_.assign(positions.size(), 0);
    closed_count_ = 0;
  }
  pos_slot_.clear();
  for (const Position& p : positions) pos_slot_.push_back(slot_of(p.pair));
  index_positions();
}

}  // namespace qm
