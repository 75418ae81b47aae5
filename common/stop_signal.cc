#include "common/stop_signal.h"

#include <chrono>
#include <algorithm>

namespace qm {

void StopSignal::request() {
  {
    std::lock_guard lock(mu_);
    set_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(double seconds) const {
  std::unique_lock lock(mu_);
  if (!(seconds > 0)) return requested();
  // Waits longer than a day are cut to a day: the duration must not overflow.
  const auto span = std::chrono::duration<double>(std::min(seconds, 86400.0));
  cv_.wait_for(lock, span, [&] { return requested(); });
  return requested();
}

}  // namespace qm
