// Time as the engine sees it: the wall clock, a monotonic clock and sleeping (also a
// sleep that a StopSignal cuts short), passed in so that tests run on a fake clock that
// never waits.
#pragma once

#include <cstdint>
#include <mutex>

#include "common/stop_signal.h"

namespace qm {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch, with fractions.
  virtual double now() const = 0;
  // Seconds on a clock that never goes back; only differences mean anything.
  virtual double monotonic() const = 0;
  // Waits that many seconds (nothing for <= 0).
  virtual void sleep(double seconds) = 0;
  // Waits that many seconds unless `stop` is set first, and ends the wait at once when it
  // is set meanwhile; answers false when `stop` is set (before, during or right after).
  // This base form looks at `stop` before and after sleep(), which suits clocks that do
  // not really wait.
  virtual bool sleep_unless(double seconds, const StopSignal& stop);
};

// The machine's clocks.
class SystemClock : public Clock {
 public:
  double now() const override;
  double monotonic() const override;
  void sleep(double seconds) override;
  // Waits on the signal itself, so that setting it ends the wait at once.
  bool sleep_unless(double seconds, const StopSignal& stop) override;
  // One shared instance for programs; tests make their own FakeClock.
  static SystemClock& instance();
};

// The clock's wall time in whole seconds (rounded down); 0 when it reads no finite time
// within int64.
int64_t whole_seconds(const Clock& clock);

// A clock that moves only when told to or when slept on. Safe to share between threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : now_(start), mono_(1000.0) {}
  double now() const override;
  double monotonic() const override;
  void sleep(double seconds) override;  // advances both clocks, returns at once
  void advance(double seconds);
  void set(double now);                 // sets the wall clock only
  double slept() const;                 // total seconds slept so far

 private:
  mutable std::mutex mu_;
  double now_;
  double mono_;
  double slept_ = 0;
};

}  // namespace qm
