#include "engine/core/signal_source.h"

namespace qm {

std::optional<Side> PairSignalSource::entry(std::size_t i) const {
  std::optional<std::string_view> side = signals_.entry(i);
  if (!side) return std::nullopt;
  return parse_side(*side, "signal side");
}

bool PairSignalSource::exit_signal(std::size_t i, Side side) const {
  return signals_.exit_signal(i, to_text(side));
}

bool PairSignalSource::filters_ok(std::size_t i, Side side) const {
  return signals_.filters_ok(i, to_text(side));
}

SignalFactory pair_signals_factory() {
  return [](const Json& cfg, const Candles& candles) {
    return std::make_unique<PairSignalSource>(cfg, candles);
  };
}

}  // namespace qm
