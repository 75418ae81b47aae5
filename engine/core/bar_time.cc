/*
 * Converts between a bar's index in a candle window and its time in seconds. Inside the window the
 * candles' own times decide; outside it both directions step by tf from the first or last candle.
 * Sums and products go through checked helpers, so an overflow ends in ValueError instead of a
 * wrapped result.
 */
#include "engine/core/bar_time.h"

#include <algorithm>

#include "engine/core/errors.h"

namespace qm {
namespace {

// Checked int64 arithmetic: bar positions and times may come from a saved file.
int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw ValueError("bar time or index out of range");
  return r;
}
int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw ValueError("bar time or index out of range");
  return r;
}
int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw ValueError("bar time or index out of range");
  return r;
}

}  // namespace

void check_candle_length(int64_t tf) {
  if (tf <= 0) throw ValueError("candle length must be above 0 seconds");
}

int64_t time_of(const Candles& cs, int64_t i, int64_t tf) {
  check_candle_length(tf);
  const int64_t n = static_cast<int64_t>(cs.size());
  if (n == 0) return mul(i, tf);
  if (i >= 0 && i < n) return cs[static_cast<size_t>(i)].t;
  if (i < 0) return add(cs.front().t, mul(i, tf));
  // With n = 3, the last candle at 10800 and tf = 3600, i = 3 gives 10800 + 1 x 3600 = 14400.
  return add(cs.back().t, mul(sub(i, n) + 1, tf));
}

int64_t index_of(const Candles& cs, int64_t t, int64_t tf) {
  check_candle_length(tf);
  const int64_t n = static_cast<int64_t>(cs.size());
  if (n == 0) return 0;
  auto it = std::lower_bound(cs.begin(), cs.end(), t,
                             [](const Candle& c, int64_t v) { return c.t < v; });
  if (it != cs.end() && it->t == t) return it - cs.begin();
  const int64_t first = cs.front().t;
  // Adding tf - 1 rounds up, so a time before the window never shares index 0: first = 7200, t =
  // 5400, tf = 3600 gives floor(5399 / 3600) = 1, hence -1.
  if (t < first) return -floor_div(add(sub(first, t), tf - 1), tf);
  return add(n - 1, floor_div(sub(t, cs.back().t), tf));
}

}  // namespace qm
