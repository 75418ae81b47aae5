/*
 * Makes random candle series by walking a price through a list of market regimes, repeatable for a
 * given seed. synthetic_into checks the options, works out how many candles the regimes allow,
 * aligns the first opening time to the clock and then draws from a SyntheticWalk. The walk keeps
 * price, time and place in the regimes between calls to next, so each candle opens at the previous
 * close.
 */
#include "engine/core/synthetic.h"

#include <algorithm>
#include <cmath>

#include "engine/core/errors.h"
#include "common/random.h"
#include "common/text/number_text.h"

namespace qm {

// One pass is 2000 candles, after which the walk starts again at the first entry.
const std::vector<Regime> DEFAULT_REGIMES = {{"up", 300},  {"chop", 250}, {"down", 250},
                                             {"chop", 200}, {"crash", 60}, {"up", 350},
                                             {"pump", 40},  {"chop", 250}, {"down", 300}};

namespace {

constexpr double MIN_PRICE = 0.01;

// Throws on an unknown name, so check_options can call it just to validate.
const RegimeKind& regime_kind(const std::string& kind) {
  for (const auto& k : REGIME_KINDS)
    if (k.kind == kind) return k;
  throw ValueError("unknown regime kind '" + kind + "'");
}

// Opening time of the first of n candles so that the last ends at or before now.
int64_t first_open(double now, int64_t n, int64_t len) {
  // Checked before the cast, since converting a NaN or an out-of-range double to an integer is
  // undefined.
  if (!std::isfinite(now) || std::fabs(now) > 1e15) throw ValueError("clock out of range");
  int64_t now_s = static_cast<int64_t>(std::trunc(now));
  int64_t span = 0, start = 0;
  if (__builtin_mul_overflow(n, len, &span) || __builtin_sub_overflow(now_s, span, &start))
    throw ValueError("too many synthetic candles: " + std::to_string(n));
  // Rounding down keeps the last candle closed: now 1000, n 2 and len 300 give 400, hence 300, and
  // the candles end at 600 and 900.
  return floor_div(start, len) * len;
}

}  // namespace

int64_t synthetic_count(const SyntheticOptions& o) {
  if (o.n <= 0) return 0;
  if (!o.regimes) return o.n;
  // With the default cycle repeated there is no total, so n.
  int64_t total = 0;
  for (const Regime& r : *o.regimes) {
    // Capping at what is left keeps the sum from passing n or overflowing: n 100 with regimes of
    // 60 and 70 gives 60 + 40.
    if (r.bars > 0) total += std::min(r.bars, o.n - total);
    if (total >= o.n) break;
  }
  return total;
}

bool is_regime_kind(std::string_view kind) {
  return std::any_of(REGIME_KINDS.begin(), REGIME_KINDS.end(),
                     [&](const RegimeKind& k) { return k.kind == kind; });
}

Candles synthetic(const Clock& clock, const SyntheticOptions& o) {
  Candles out;
  synthetic_into(clock, o, out);
  return out;
}

namespace {

void check_options(const SyntheticOptions& o) {
  if (o.tf_min <= 0) throw ValueError("candle size must be a positive number of minutes");
  // NaN compares false with everything, so the range test alone would let it through.
  if (!std::isfinite(o.start_price) || o.start_price < MIN_PRICE)
    throw ValueError("start price must be at least 0.01, not " + text::repr(o.start_price));
  if (o.regimes)
    for (const Regime& r : *o.regimes) regime_kind(r.kind);
}

}  // namespace

SyntheticWalk::SyntheticWalk(const SyntheticOptions& o, int64_t first_open)
    : rng_(static_cast<uint64_t>(o.seed)),
      regimes_(o.regimes ? *o.regimes : DEFAULT_REGIMES),
      cycle_(!o.regimes),
      scale_(0),
      p_(o.start_price),
      t_(first_open),
      len_(int64_t{o.tf_min} * 60) {
  check_options(o);
  // The scale is 1 for 240-minute candles and 0.5 for 60-minute ones.
  scale_ = std::sqrt(o.tf_min / 240.0);
  // An empty list has no regime to enter; next then returns false at once.
  if (!regimes_.empty()) enter_regime();
}

void SyntheticWalk::enter_regime() {
  const RegimeKind& kind = regime_kind(regimes_[regime_].kind);
  mu_ = kind.drift * scale_;
  sigma_ = kind.vol * scale_;
  done_ = 0;
}

bool SyntheticWalk::next(Candle& k) {
  if (regimes_.empty()) return false;
  // Regimes of no candles are passed over; a cycle of nothing but those makes none.
  for (size_t passed = 0; done_ >= regimes_[regime_].bars; ++passed) {
    if (passed > regimes_.size()) return false;
    if (++regime_ == regimes_.size()) {
      if (!cycle_) {
        // Stepping back keeps the index valid, and done_ is left as it is, so later calls end here
        // again.
        regime_ = regimes_.size() - 1;
        return false;
      }
      regime_ = 0;
    }
    enter_regime();
  }
  // The order of the three draws is part of the result: swapping them changes the series for every
  // seed.
  const double r = rng_.normal(mu_, sigma_);
  const double wick = std::fabs(rng_.normal(0.0, 0.6 * sigma_)) * p_;
  const double vol_factor = std::fabs(rng_.normal(50.0, 20.0));
  k.t = t_;
  k.o = p_;
  // A long crash would otherwise walk the price towards zero and under the low's floor.
  k.c = std::max(p_ * std::exp(r), MIN_PRICE);
  k.h = std::max(k.o, k.c) + wick;
  k.l = std::max(std::min(k.o, k.c) - wick, MIN_PRICE);
  // Volume grows with the size of the move: a return of one sigma gives 4 times the base draw.
  k.v = vol_factor * (1.0 + 3.0 * std::fabs(r) / sigma_);
  p_ = k.c;
  t_ += len_;
  ++done_;
  return true;
}

void synthetic_into(const Clock& clock, const SyntheticOptions& o, Candles& out) {
  out.clear();
  // Runs before n is looked at, so bad options throw even when no candles are wanted; out is
  // already empty by then.
  check_options(o);
  const int64_t len = int64_t{o.tf_min} * 60;
  const double now = clock.now();
  if (o.n <= 0) return;
  const int64_t count = synthetic_count(o);
  SyntheticWalk walk(o, first_open(now, o.n, len));
  out.reserve(static_cast<size_t>(count));
  Candle k;
  while (static_cast<int64_t>(out.size()) < count && walk.next(k)) out.push_back(k);
}

}  // namespace qm
