// Every pair's signals of a backtest built before it runs, side by side on up to one thread
// per core, for the engine to take in place of building them one pair after another.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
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

  // Room for `count` lists under cfg, built one by one with build() as each list is made,
  // before the map that will hold them exists; find_lists() then ties them to that map.
  PrebuiltSignals(const Json& cfg, std::size_t count);

  // False for the rule builder, whose lists are not built ahead (build() then keeps nothing).
  bool ahead() const { return ahead_; }

  // Builds the signals of list k (below the count), the candles of `pair`. Each k once;
  // different k may be built on different threads at once. A failure keeps nothing.
  void build(std::size_t k, const std::string& pair, const Candles& list);

  // Ties the signals built to the map's list of their pair. Those of a pair the map does
  // not hold are never handed out. Call once every build() has returned.
  void find_lists(const CandleMap& candles);

  // A factory for backtest::run: the signals built here for this very candle list (the same
  // object) under equal settings, each handed out once; anything else is built when asked,
  // as pair_signals_factory() does. Must not outlive this object.
  SignalFactory factory();

 private:
  Json cfg_;
  bool ahead_;
  std::vector<std::string> pairs_;      // of each list built
  std::vector<const Candles*> lists_;  // the map's list of each, once found
  std::vector<std::unique_ptr<SignalSource>> built_;
};

}  // namespace qm
