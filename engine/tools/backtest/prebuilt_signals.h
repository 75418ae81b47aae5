// Every pair's signals of a backtest built before it runs, side by side on up to one thread
// per core, for the engine to take in place of building them one pair after another.
#pragma once

#include <memory>
#include <vector>

#include "engine/core/engine.h"
#include "engine/core/signal_source.h"
#include "common/text/json.h"

namespace qm {

class PrebuiltSignals {
 public:
  // Builds the signals of every candle list of the map under cfg. Errors are left for the
  // run to report where it always has: a list whose signals fail to build is not kept. The
  // rule builder's lists are not built ahead: its rule sets hold whole series while they
  // are built, so the run builds them one at a time, as ever.
  PrebuiltSignals(const Json& cfg, const CandleMap& candles);

  // A factory for backtest::run: the signals built here for this very candle list (the same
  // object) under equal settings, each handed out once; anything else is built when asked,
  // as pair_signals_factory() does. Must not outlive this object.
  SignalFactory factory();

 private:
  Json cfg_;
  std::vector<const Candles*> lists_;
  std::vector<std::unique_ptr<SignalSource>> built_;
};

}  // namespace qm
