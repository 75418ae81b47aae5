/*
 * Reads real time through std::chrono, and keeps fake time as plain numbers under a mutex. The
 * system clock waits on the stop signal itself, while the fake clock inherits the base form that
 * checks the signal around sleep().
 */
#include "common/clock.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace qm {

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool Clock::sleep_unless(double seconds, const StopSignal& stop) {
  if (stop.requested()) return false;
  sleep(seconds);
  return !stop.requested();
}

bool SystemClock::sleep_unless(double seconds, const StopSignal& stop) { return !stop.wait_for(seconds); }

int64_t whole_seconds(const Clock& clock) {
  const double t = std::floor(clock.now());
  // Below 9e15 the cast cannot overflow; NaN and infinity give 0. Flooring takes -1.5 to -2.
  return std::isfinite(t) && std::fabs(t) < 9e15 ? static_cast<int64_t>(t) : 0;
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

double FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

double FakeClock::monotonic() const {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

void FakeClock::sleep(double seconds) {
  if (seconds <= 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Both clocks move together, so measured intervals match the wall time; advance() does the same
  // but leaves slept_ alone.
  now_ += seconds;
  mono_ += seconds;
  slept_ += seconds;
}

void FakeClock::advance(double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += seconds;
  mono_ += seconds;
}

void FakeClock::set(double now) {
  std::lock_guard<std::mutex> lock(mu_);
  // mono_ stays put, so setting the wall clock back never makes an interval negative.
  now_ = now;
}

double FakeClock::slept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return slept_;
}

}  // namespace qm
