/*
 * Runs one PairIndex through a random series of list changes and compares it after each step with
 * an index built from scratch. The vectors pending, positions and closed are the plain model: each
 * branch changes the model and reports the same change to the index. For an order compaction the
 * moves are reported while the orders are copied, and orders_truncated comes last. Pair names
 * encode their slot, so slot_of can recover it from the records alone.
 */
#include "engine/core/pair_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace qm {
namespace {

PendingOrder order(uint32_t slot, Purpose purpose) {
  PendingOrder o;
  // The name for NO_SLOT must not begin with P, since slot_of tells the two cases apart by the
  // first letter: slot 3 gives "P3" and reads back as 3.
  o.pair = slot == PairIndex::NO_SLOT ? "GONE/USD" : "P" + std::to_string(slot);
  o.purpose = purpose;
  return o;
}

uint32_t slot_of(std::string_view pair) {
  return pair[0] == 'P' ? static_cast<uint32_t>(std::stoul(std::string(pair.substr(1))))
                        : PairIndex::NO_SLOT;
}

// got against a fresh build, where the positions marked in `closed` are in no slot's list.
void expect_same(const PairIndex& got, const PairIndex& want, const std::vector<char>& closed,
                 std::size_t slots, int step) {
  for (uint32_t s = 0; s < slots; ++s) {
    EXPECT_EQ(got.orders_of(s), want.orders_of(s)) << "slot " << s << " after step " << step;
    // The fresh index knows no closed marks, so its lists still hold closed positions; they are
    // filtered out here before comparing.
    PairIndex::List open;
    for (uint32_t k : want.positions_of(s))
      if (!closed[k]) open.push_back(k);
    EXPECT_EQ(got.positions_of(s), open) << "slot " << s << " after step " << step;
  }
  EXPECT_EQ(got.exits(), want.exits()) << "after step " << step;
  // ASSERT leaves the function on a length mismatch, which keeps the loop below from reading past
  // the end of the shorter index.
  ASSERT_EQ(got.position_count(), want.position_count());
  for (std::size_t k = 0; k < got.position_count(); ++k) {
    EXPECT_EQ(got.position_slot(k), want.position_slot(k));
    EXPECT_EQ(got.closed(k), closed[k] != 0) << "position " << k << " after step " << step;
  }
  EXPECT_EQ(got.closed_count(), static_cast<std::size_t>(std::count(closed.begin(), closed.end(), 1)));
}

// Every change the engine reports, in a long seeded mix, leaves the index as a fresh build of
// the lists would be, with closed positions out of the slots' lists until a compaction drops
// them; a rebuild over the same lists keeps those marks.
TEST(PairIndex, FollowsChangesAsAFreshBuild) {
  constexpr std::size_t SLOTS = 5;
  std::mt19937 rng(11);
  std::vector<PendingOrder> pending;
  std::vector<Position> positions;
  std::vector<char> closed;  // per position
  PairIndex idx;
  idx.rebuild(SLOTS, pending, positions, slot_of);
  auto any_slot = [&] {
    // Six outcomes for five slots: the value 5 stands for a pair without candles, so about one
    // record in six has no slot.
    const uint32_t s = rng() % (SLOTS + 1);
    return s == SLOTS ? PairIndex::NO_SLOT : s;
  };
  for (int step = 0; step < 2000; ++step) {
    const unsigned what = rng() % 9;
    // An empty pending list always lands here, so the branches below never take a remainder by
    // zero.
    if (what <= 1 || pending.empty()) {
      const uint32_t s = any_slot();
      const Purpose p = rng() % 3 == 0 ? Purpose::kExit : Purpose::kGridBuy;
      pending.push_back(order(s, p));
      idx.order_added(s, p);
    } else if (what == 2) {
      const std::size_t k = rng() % pending.size();
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(k));
      idx.order_erased(k);
    } else if (what == 3) {
      // A compaction that drops every order of one slot.
      const uint32_t gone = any_slot();
      // With orders in slots 1, 2, 1, 3 and slot 1 gone, order 1 moves to 0, order 3 moves to 1,
      // and the list is cut to 2.
      std::size_t kept = 0;
      for (std::size_t j = 0; j < pending.size(); ++j) {
        if (slot_of(pending[j].pair) == gone) continue;
        if (kept != j) {
          pending[kept] = pending[j];
          idx.order_moved(j, kept);
        }
        ++kept;
      }
      pending.resize(kept);
      idx.orders_truncated(kept);
    } else if (what == 4 || positions.empty()) {
      const uint32_t s = any_slot();
      Position p;
      p.pair = order(s, Purpose::kEntry).pair;
      positions.push_back(p);
      closed.push_back(0);
      idx.position_added(s);
    } else if (what == 5) {
      const std::size_t k = rng() % positions.size();
      positions.erase(positions.begin() + static_cast<std::ptrdiff_t>(k));
      closed.erase(closed.begin() + static_cast<std::ptrdiff_t>(k));
      idx.position_erased(k);
    } else if (what == 6) {
      const std::size_t k = rng() % positions.size();
      // The pick may already be closed. The mark stays 1, so the index must not count that
      // position twice.
      closed[k] = 1;
      idx.position_closed(k);
    } else if (what == 7) {
      std::size_t kept = 0;
      for (std::size_t k = 0; k < positions.size(); ++k)
        if (!closed[k]) positions[kept++] = positions[k];
      positions.resize(kept);
      // Marks are reset only after the loop, which still reads them by the old positions.
      closed.assign(kept, 0);
      idx.positions_compacted();
    } else {
      idx.rebuild(SLOTS, pending, positions, slot_of);
    }
    PairIndex fresh;
    fresh.rebuild(SLOTS, pending, positions, slot_of);
    expect_same(idx, fresh, closed, SLOTS, step);
    // Stops at the first step that differs, as later steps would only repeat the same failure.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace qm
