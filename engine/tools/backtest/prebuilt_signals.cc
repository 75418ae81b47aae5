#include "engine/tools/backtest/prebuilt_signals.h"

#include "engine/tools/backtest/side_by_side.h"

namespace qm {

namespace {

bool built_ahead(const Json& cfg) {
  if (!cfg.is_object()) return false;
  auto engine = cfg.find("entry_engine");
  return engine == cfg.end() || *engine != "rules";
}

}  // namespace

PrebuiltSignals::PrebuiltSignals(const Json& cfg, std::size_t count)
    : cfg_(cfg), ahead_(built_ahead(cfg)), pairs_(count), lists_(count), built_(count) {}

PrebuiltSignals::PrebuiltSignals(const Json& cfg, const CandleMap& candles)
    : PrebuiltSignals(cfg, candles.size()) {
  if (!ahead_) return;
  side_by_side(candles.size(), [&](std::size_t k) {
    const auto& entry = *(candles.begin() + static_cast<std::ptrdiff_t>(k));
    build(k, entry.first, entry.second);
  });
  find_lists(candles);
}

void PrebuiltSignals::build(std::size_t k, const std::string& pair, const Candles& list) {
  if (!ahead_) return;
  pairs_[k] = pair;
  try {
    built_[k] = std::make_unique<PairSignalSource>(cfg_, list);
  } catch (const std::exception&) {
    // left to the run, which builds this list again and reports the failure in its place
  }
}

void PrebuiltSignals::find_lists(const CandleMap& candles) {
  for (std::size_t k = 0; k < built_.size(); ++k) {
    auto at = built_[k] ? candles.find(pairs_[k]) : candles.end();
    lists_[k] = at == candles.end() ? nullptr : &at->second;
  }
}

SignalFactory PrebuiltSignals::factory() {
  return [this](const Json& cfg, const Candles& list) -> std::unique_ptr<SignalSource> {
    for (std::size_t k = 0; k < lists_.size(); ++k)
      if (lists_[k] == &list && built_[k] && cfg == cfg_) return std::move(built_[k]);
    return std::make_unique<PairSignalSource>(cfg, list);
  };
}

}  // namespace qm
