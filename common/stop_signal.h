// StopSignal: the one-way "stop now" of a shutdown. Setting it wakes every wait on it at
// once, so a wait that should end at shutdown waits on it (Clock::sleep_unless) instead of
// sleeping. Safe to share between threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qm {

class StopSignal {
 public:
  // Sets the signal and wakes every waiter; it is never cleared.
  void request();
  // Whether request() was called.
  bool requested() const { return set_.load(std::memory_order_acquire); }
  // Waits up to `seconds` of real time, less when the signal is set meanwhile; answers
  // requested().
  bool wait_for(double seconds) const;

 private:
  std::atomic<bool> set_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

}  // namespace qm
