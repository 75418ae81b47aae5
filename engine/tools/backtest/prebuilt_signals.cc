/*
 * Builds one signal source per candle list side by side, each job writing only its own slot, then
 * hands them to the run by the list's address and equal settings.
 */
#include "engine/tools/backtest/prebuilt_signals.h"

#include "common/side_by_side.h"

namespace qm {

PrebuiltSignals::PrebuiltSignals(const Json& cfg, const CandleMap& candles) : cfg_(cfg) {
  auto engine = cfg.find("entry_engine");
  if (!cfg.is_object() || (engine != cfg.end() && *engine == "rules")) return;
  for (const auto& [pair, list] : candles) lists_.push_back(&list);
  built_.resize(lists_.size());
  side_by_side(lists_.size(), [&](std::size_t k) {
    try {
      built_[k] = std::make_unique<PairSignalSource>(cfg_, *lists_[k]);
    } catch (const std::exception&) {
      // left to the run, which builds this list again and reports the failure in its place
    }
  });
}

SignalFactory PrebuiltSignals::factory() {
  return [this](const Json& cfg, const Candles& list) -> std::unique_ptr<SignalSource> {
    // Moving a slot out leaves it null, so a second ask for the same list fails the built_[k] test
    // and builds anew.
    for (std::size_t k = 0; k < lists_.size(); ++k)
      if (lists_[k] == &list && built_[k] && cfg == cfg_) return std::move(built_[k]);
    return std::make_unique<PairSignalSource>(cfg, list);
  };
}

}  // namespace qm
