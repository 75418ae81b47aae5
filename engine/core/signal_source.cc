/*
 * Passes the filter question on to the pair's signals and supplies the factory that builds a
 * PairSignalSource per call.
 */
#include "engine/core/signal_source.h"

namespace qm {

bool PairSignalSource::filters_ok(std::size_t i, Side side) const {
  return signals_.passes_filters(i, side == Side::kLong);
}

SignalFactory pair_signals_factory() {
  return [](const Json& cfg, const Candles& candles) {
    return std::make_unique<PairSignalSource>(cfg, candles);
  };
}

}  // namespace qm
