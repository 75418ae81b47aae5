// Synthetic candles: a seeded geometric random walk through market regimes (up, down,
// chop, crash, pump), each with its own drift and volatility. The same seed gives the
// same prices on every run; only the candle times follow the clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/random.h"
#include "engine/core/market.h"

namespace qm {

// A stretch of `bars` candles of one regime kind.
struct Regime {
  std::string kind;
  int64_t bars = 0;
  bool operator==(const Regime&) const = default;
};

// Drift and volatility of a regime's log return per 4-hour candle.
struct RegimeKind {
  std::string_view kind;
  double drift;
  double vol;
};

inline constexpr std::array<RegimeKind, 5> REGIME_KINDS = {{{"up", 0.0012, 0.012},
                                                            {"down", -0.001, 0.014},
                                                            {"chop", 0.0, 0.009},
                                                            {"crash", -0.012, 0.035},
                                                            {"pump", 0.01, 0.03}}};

// The cycle repeated when no regimes are given (2000 candles).
extern const std::vector<Regime> DEFAULT_REGIMES;

// True for the five kinds of REGIME_KINDS.
bool is_regime_kind(std::string_view kind);

struct SyntheticOptions {
  std::string pair = "SYN/USD";  // not used in the candles; the caller files them under it
  int tf_min = 240;
  int64_t n = 2000;
  int64_t seed = 7;
  double start_price = 30000.0;
  std::optional<std::vector<Regime>> regimes;  // none: DEFAULT_REGIMES repeated up to n
};

// The walk behind synthetic() one candle at a time, so that a series can be carried on
// past its end: the same options give the same candles in the same order. The default cycle
// repeats for ever; explicit regimes end the walk (`n` is not used).
class SyntheticWalk {
 public:
  // The first candle opens at `first_open`. Throws ValueError as synthetic() does for the
  // regime kinds, the candle size and the start price.
  SyntheticWalk(const SyntheticOptions& options, int64_t first_open);
  // Writes the next candle; false once explicit regimes are used up.
  bool next(Candle& out);
  // Open time of the candle next() gives next.
  int64_t next_open() const { return t_; }

 private:
  void enter_regime();

  Rng rng_;
  std::vector<Regime> regimes_;
  bool cycle_;
  size_t regime_ = 0;
  int64_t done_ = 0;  // candles made in the current regime
  double scale_, mu_ = 0, sigma_ = 0, p_;
  int64_t t_, len_;
};

// min(n, candles of the regimes) candles in time order, the last ending at or before
// clock.now() (read once). Every candle has low >= 0.01, low <= min(open, close) and
// high >= max(open, close); a close never goes below 0.01. n <= 0 gives none. Throws
// ValueError for an unknown regime kind (naming it), tf_min <= 0, a start price that is
// not finite or below 0.01, or a series too long to time.
Candles synthetic(const Clock& clock, const SyntheticOptions& options = {});

// The longest series the command-line tools ask for (--bars).
inline constexpr int64_t MAX_SYNTHETIC_BARS = 10'000'000;

// How many candles synthetic() makes for these options: min(n, candles of the regimes); 0
// when n <= 0. Checks nothing else.
int64_t synthetic_count(const SyntheticOptions& options);

// synthetic() made into `out`, which is cleared first and keeps its capacity when that is
// enough: a caller can reserve the storage on one thread and have it filled on another
// (the memory is first touched where the candles are written). Same candles, same errors;
// on an error `out` is left empty.
void synthetic_into(const Clock& clock, const SyntheticOptions& options, Candles& out);

}  // namespace qm
