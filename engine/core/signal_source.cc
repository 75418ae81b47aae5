#include "engine/core/signal_source.h"

namespace qm {

std::optional<Side> PairSignalSource::entry(std::size_t i) const {
  const std::optional<bool> is_long = signals_.entry_long(i);
  if (!is_long) return std::nullopt;
  return *is_long ? Side::kLong : Side::kShort;
}

bool PairSignalSource::exit_signal(std::size_t i, Side side) const {
  return signals_.exits(i, side == Side::kLong);
}

bool PairSignalSource::filters_ok(std::size_t i, Side side) const {
  return signals_.passes_filters(i, side == Side::kLong);
}

SignalFactory pair_signals_factory() {
  return [](const Json& cfg, const Candles& candles) {
    return std::make_unique<PairSignalSource>(cfg, candles);
  };
}

}  // namespace qm
