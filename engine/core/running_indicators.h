// Indicators run forward one bar at a time: each keeps only its running state (sums,
// smoothed values, a window's candidates) and gives its value at the bar just fed, with the
// very arithmetic of the whole-series functions in indicators.h in the same order, so both
// give the same doubles. A value is NaN during warm-up; like a Series entry, one that is
// not finite counts as absent (see present()).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/core/market.h"

namespace qm {

inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

// A running value that a Series would keep as an entry (finite).
inline bool present(double v) { return std::isfinite(v); }

// True range of bar i: its high - low, from bar 1 on the largest of that and the distances
// of its high and low from the previous close.
inline double true_range_at(const Candles& c, std::size_t i) {
  const double r = c[i].h - c[i].l;
  if (i == 0) return r;
  const double pc = c[i - 1].c;
  return std::max({r, std::fabs(c[i].h - pc), std::fabs(c[i].l - pc)});
}

// +DM and -DM of bar i (i >= 1): the rise of its high and the fall of its low from bar
// i - 1, each kept where it is positive and the larger of the two, else 0.
struct DirectionalMove {
  double plus, minus;
};
inline DirectionalMove directional_move_at(const Candles& c, std::size_t i) {
  const double up = c[i].h - c[i - 1].h, down = c[i - 1].l - c[i].l;
  return {(up > down && up > 0) ? up : 0.0, (down > up && down > 0) ? down : 0.0};
}

// DX from smoothed sums of true range, +DM and -DM (0 where a sum is 0).
inline double dx_of(double tr, double p, double m) {
  if (tr == 0) return 0.0;
  double pdi = 100.0 * p / tr, mdi = 100.0 * m / tr;
  if (pdi + mdi == 0) return 0.0;
  return 100.0 * std::fabs(pdi - mdi) / (pdi + mdi);
}

// sma(values, n): next(i, get) adds value i (get(j) reads value j; value i - n is read
// again to leave the window) and gives the mean of the last n values.
class RunningSma {
 public:
  explicit RunningSma(int n) : n_(n), w_(static_cast<std::size_t>(n)) {}
  template <typename Get>
  double next(std::size_t i, Get get) {
    sum_ += get(i);
    if (i >= w_) sum_ -= get(i - w_);
    return i + 1 >= w_ ? sum_ / n_ : kNoValue;
  }

 private:
  int n_;
  std::size_t w_;
  double sum_ = 0;
};

// ema(values, n): seeded with the mean of the first n values, then e = v k + e (1 - k).
class RunningEma {
 public:
  explicit RunningEma(int n) : n_(n), k_(2.0 / (n + 1.0)) {}
  double next(double v) {
    if (count_ < n_) {
      sum_ += v;
      if (++count_ < n_) return kNoValue;
      e_ = sum_ / n_;
      return e_;
    }
    e_ = v * k_ + e_ * (1 - k_);
    return e_;
  }

 private:
  int n_;
  double k_;
  int count_ = 0;
  double sum_ = 0, e_ = 0;
};

// atr(candles, n) fed with each bar's true range: the mean of the first n, then Wilder
// smoothing a = (a (n - 1) + tr) / n.
class RunningAtr {
 public:
  explicit RunningAtr(int n) : n_(n) {}
  double next(double tr) {
    if (count_ < n_) {
      sum_ += tr;
      if (++count_ < n_) return kNoValue;
      a_ = sum_ / n_;
      return a_;
    }
    a_ = (a_ * (n_ - 1) + tr) / n_;
    return a_;
  }

 private:
  int n_;
  int count_ = 0;
  double sum_ = 0, a_ = 0;
};

// rsi(values, n): next(i, v, prev) with value i and value i - 1 (ignored at i = 0).
class RunningRsi {
 public:
  explicit RunningRsi(int n) : n_(n), w_(static_cast<std::size_t>(n)) {}
  double next(std::size_t i, double v, double prev) {
    if (i == 0) return kNoValue;
    const double d = v - prev;
    if (i <= w_) {
      if (d >= 0)
        gains_ += d;
      else
        losses_ += -d;
      if (i < w_) return kNoValue;
      ag_ = gains_ / n_;
      al_ = losses_ / n_;
    } else {
      double g = d > 0 ? d : 0.0, l = d < 0 ? -d : 0.0;
      ag_ = (ag_ * (n_ - 1) + g) / n_;
      al_ = (al_ * (n_ - 1) + l) / n_;
    }
    return al_ == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + ag_ / al_);
  }

 private:
  int n_;
  std::size_t w_;
  double gains_ = 0, losses_ = 0, ag_ = 0, al_ = 0;
};

// adx(candles, n) over a list of len candles (all absent when len < 2n + 1): next(c, i, tr)
// with the candles, the bar and its true range.
class RunningAdx {
 public:
  RunningAdx(int n, std::size_t len)
      : n_(n), w_(static_cast<std::size_t>(n)), on_(len >= 2 * w_ + 1) {}
  double next(const Candles& c, std::size_t i, double tr) {
    if (!on_ || i == 0) return kNoValue;
    const DirectionalMove d = directional_move_at(c, i);
    if (i <= w_) {
      str_ += tr;
      sp_ += d.plus;
      sm_ += d.minus;
      if (i < w_) return kNoValue;
    } else {
      str_ = str_ - str_ / n_ + tr;
      sp_ = sp_ - sp_ / n_ + d.plus;
      sm_ = sm_ - sm_ / n_ + d.minus;
    }
    // DX from bar n to 2n - 1 seeds the first ADX (their mean at 2n - 1); then Wilder.
    const double dx = dx_of(str_, sp_, sm_);
    if (i < 2 * w_ - 1) {
      dx_sum_ += dx;
      return kNoValue;
    }
    a_ = i == 2 * w_ - 1 ? (dx_sum_ + dx) / n_ : (a_ * (n_ - 1) + dx) / n_;
    return a_;
  }

 private:
  int n_;
  std::size_t w_;
  bool on_;
  double str_ = 0, sp_ = 0, sm_ = 0, dx_sum_ = 0, a_ = 0;
};

// highest_before / lowest_before(values, n) over a list of len values: next(i, get) is the
// extreme of values i - n .. i - 1 (NaN for i < n), asked for i = 0, 1, 2, ... in turn
// (get(j) reads value j). The same blocks of n values and the same comparisons in the same
// order as the whole-series functions (van Herk / Gil-Werman), so the same value, NaN
// inputs included: a window's extreme is pick(extreme from its first value to the end of
// that value's block, extreme from the next block's start to its last value). Keeps one
// block's suffix extremes; no branch depends on the data.
template <bool kHighest>
class RunningExtreme {
 public:
  RunningExtreme(int n, std::size_t len)
      : w_(static_cast<std::size_t>(n)), to_end_(len > w_ ? w_ : 0) {}
  template <typename Get>
  double next(std::size_t i, Get get) {
    if (to_end_.empty() || i == 0) return kNoValue;
    // Value i - 1 joins the running extreme of its block.
    const double v = get(i - 1);
    from_start_ = in_block_ == 0 ? v : pick(from_start_, v);
    if (++in_block_ == w_) in_block_ = 0;
    if (i < w_) return kNoValue;
    // The window starts at value i - n: at a block's start, that block's suffix extremes.
    if (first_in_block_ == 0) {
      const std::size_t block = i - w_;
      to_end_[w_ - 1] = get(block + w_ - 1);
      for (std::size_t k = w_ - 1; k > 0; --k) to_end_[k - 1] = pick(to_end_[k], get(block + k - 1));
    }
    const double out = pick(to_end_[first_in_block_], from_start_);
    if (++first_in_block_ == w_) first_in_block_ = 0;
    return out;
  }

 private:
  static double pick(double a, double b) {
    if constexpr (kHighest)
      return a > b ? a : b;
    else
      return a < b ? a : b;
  }

  std::size_t w_;
  std::vector<double> to_end_;  // extremes from each value of the window's first block to its end
  double from_start_ = 0;       // extreme from the block's start to the last value added
  std::size_t in_block_ = 0, first_in_block_ = 0;
};

}  // namespace qm
