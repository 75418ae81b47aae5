// ShiftedClock: another clock's time moved by an offset that a test can advance, so that
// the test exchange's made-up market can be put behind the wall clock and then moved on a
// candle at a time without waiting.
#pragma once

#include <atomic>

#include "common/clock.h"

namespace qm::test_exchange {

class ShiftedClock : public Clock {
 public:
  ShiftedClock(Clock& base, double offset) : base_(base), offset_(offset) {}
  double now() const override { return base_.now() + offset_.load(); }
  double monotonic() const override { return base_.monotonic(); }
  void sleep(double seconds) override { base_.sleep(seconds); }
  // Moves this clock's time on by `seconds` (back for a negative number).
  void advance(double seconds) {
    for (double was = offset_.load(); !offset_.compare_exchange_weak(was, was + seconds);) {
    }
  }

 private:
  Clock& base_;
  std::atomic<double> offset_;
};

}  // namespace qm::test_exchange
