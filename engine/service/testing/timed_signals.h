// Test helper: signals decided by candle time rather than by index, so that a bot gives the
// same answers whether its windows were rebuilt, trimmed or kept: a long entry on every
// candle whose number (time / tf) is a multiple of `every`, an exit signal `hold` candles
// after each, no ATR. Each entry question can be recorded as (candle time, close).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "engine/core/market.h"
#include "engine/core/signal_source.h"

namespace qm::testing {

using StepLog = std::vector<std::pair<int64_t, double>>;

class TimedSignals : public SignalSource {
 public:
  TimedSignals(const Candles& cs, int64_t tf, int64_t every, int64_t hold, StepLog* seen)
      : cs_(cs), tf_(tf), every_(every), hold_(hold), seen_(seen) {}

  std::optional<Side> entry(std::size_t i) const override {
    if (seen_) seen_->emplace_back(cs_.at(i).t, cs_.at(i).c);
    return phase(i) == 0 ? std::optional<Side>(Side::kLong) : std::nullopt;
  }
  bool exit_signal(std::size_t i, Side) const override { return phase(i) == hold_ % every_; }
  bool filters_ok(std::size_t, Side) const override { return true; }
  bool in_session(std::size_t) const override { return true; }
  std::optional<double> atr_at(std::size_t) const override { return std::nullopt; }

 private:
  int64_t phase(std::size_t i) const { return floor_div(cs_.at(i).t, tf_) % every_; }
  const Candles& cs_;
  int64_t tf_, every_, hold_;
  StepLog* seen_;
};

// A factory for the engine or the runner; the candle lists must outlive the signals.
inline SignalFactory timed_signals(int64_t tf, int64_t every, int64_t hold,
                                   StepLog* seen = nullptr) {
  return [=](const Json&, const Candles& cs) {
    return std::make_unique<TimedSignals>(cs, tf, every, hold, seen);
  };
}

}  // namespace qm::testing
