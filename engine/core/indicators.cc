/*
 * Computes technical indicators over whole lists of candles or values, giving a Series with one
 * entry per input. Entries without enough history, or whose result is not finite, are absent. The
 * public functions check their lengths first, then mostly make a first value from a full window
 * and update it step by step, so inputs must run from oldest to newest. The moving averages,
 * channel and bands share the helpers at the top, and macd feeds one average into another.
 */
#include "engine/core/indicators.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/running_indicators.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

// Series marks an absent entry with NaN in its plain list of doubles, so no separate flags are
// needed.
constexpr double ABSENT = std::numeric_limits<double>::quiet_NaN();

// Has to run before a length is cast to size_t: a length of 0 would make w - 1 wrap round and the
// means divide by zero.
void check_length(int n, std::string_view what) {
  if (n < 1)
    throw ValueError(std::string(what) + " length must be at least 1, got " +
                     std::to_string(n));
}

std::vector<double> field(const Candles& candles, double Candle::*member) {
  std::vector<double> out;
  out.reserve(candles.size());
  for (const Candle& c : candles) out.push_back(c.*member);
  return out;
}

// Extreme of the n values before each entry (van Herk / Gil-Werman). Cut the values into
// blocks of n; a window of n values then spans the end of one block and the start of the
// next, so its extreme is pick(extreme from its first value to that block's end, extreme
// from the next block's start to its last value). One backward and one forward pass, with
// no branch that depends on the data. get(i) reads value i.
template <typename Get, typename Pick>
Series extreme_before(size_t len, int n, Get get, Pick pick) {
  // Take n = 3, the larger value and inputs 5 1 4 2 3. The last input is left out, and the blocks
  // are 5 1 4 and 2, so to_end is 5 4 4 2. Entry 3 is 5; entry 4 joins to_end[1] = 4 with
  // from_start = 2 and gives 4, the largest of 1 4 2.
  const size_t w = static_cast<size_t>(n);
  Series out(len);
  if (len <= w) return out;
  const size_t m = len - 1;  // the last value comes before no entry
  // to_end[i]: extreme of values i .. the end of i's block.
  std::vector<double> to_end(m);
  // Starts at the block holding value m - 1, which may be short. The loop has to break at block 0,
  // since block is unsigned and would wrap round on the next subtraction.
  for (size_t block = (m - 1) / w * w;; block -= w) {
    const size_t last = std::min(block + w, m) - 1;
    to_end[last] = get(last);
    for (size_t i = last; i > block; --i) to_end[i - 1] = pick(to_end[i], get(i - 1));
    if (block == 0) break;
  }
  // Forward: from_start = extreme of the block's start .. i; entry i + 1 ends at value i.
  double from_start = 0;
  for (size_t i = 0, in_block = 0; i < m; ++i) {
    from_start = in_block == 0 ? get(i) : pick(from_start, get(i));
    if (++in_block == w) in_block = 0;
    // When the window is exactly one block, both parts cover the same values; that does no harm to
    // an extreme, though it would to a sum.
    if (i + 1 >= w) out.set(i + 1, pick(to_end[i + 1 - w], from_start));
  }
  return out;
}

constexpr auto LARGER = [](double a, double b) { return a > b ? a : b; };
constexpr auto SMALLER = [](double a, double b) { return a < b ? a : b; };

// EMA of values[from ..] written to out from index from + n - 1 on: seeded with the mean of
// the first n values, then e = v * k + e * (1 - k) with k = 2 / (n + 1).
template <typename Get>
void ema_into(Series& out, size_t from, size_t len, int n, Get get) {
  const size_t w = static_cast<size_t>(n);
  // len < from is tested first because len - from would wrap round.
  if (len < from || len - from < w) return;
  // With n = 3, k is 0.5: values 1 2 3 5 seed 2 at entry 2, then give 5 * 0.5 + 2 * 0.5 = 3.5.
  const double k = 2.0 / (n + 1.0);
  double sum = 0;
  for (size_t i = from; i < from + w; ++i) sum += get(i);
  double e = sum / n;
  out.set(from + w - 1, e);
  for (size_t i = from + w; i < len; ++i) {
    e = get(i) * k + e * (1 - k);
    out.set(i, e);
  }
}

}  // namespace

Series::Series(size_t n) : v_(n, ABSENT) {}

Series::Series(std::initializer_list<std::optional<double>> entries) : v_(entries.size(), ABSENT) {
  size_t i = 0;
  for (const auto& e : entries) set(i++, e);
}

// A NaN or infinite result becomes absent here, so callers need not test for it; an index past the
// end throws.
void Series::set(size_t i, double v) { v_.at(i) = std::isfinite(v) ? v : ABSENT; }

void Series::set(size_t i, std::optional<double> v) {
  if (v)
    set(i, *v);
  else
    v_.at(i) = ABSENT;
}

// Compares entries as optionals, so two absent ones are equal; the NaN behind them would not equal
// itself.
bool Series::operator==(const Series& other) const {
  if (size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i)
    if ((*this)[i] != other[i]) return false;
  return true;
}

std::optional<double> value_at(const Series& s, int64_t i) {
  // Tested before the cast, which would turn -1 into a huge index.
  if (i < 0) return std::nullopt;
  return s[static_cast<uint64_t>(i)];
}

std::vector<double> closes(const Candles& candles) { return field(candles, &Candle::c); }
std::vector<double> highs(const Candles& candles) { return field(candles, &Candle::h); }
std::vector<double> lows(const Candles& candles) { return field(candles, &Candle::l); }
std::vector<double> volumes(const Candles& candles) { return field(candles, &Candle::v); }

bool is_length(double v) {
  // The upper bound keeps the cast in to_length within int; 14.0 passes, 14.5 and 0 do not.
  return std::isfinite(v) && v == std::floor(v) && v >= 1 && v <= static_cast<double>(INT_MAX);
}

int to_length(double v, std::string_view what) {
  if (!is_length(v))
    throw ValueError(std::string(what) + " must be a whole number of at least 1, got " +
                     text::repr(v));
  return static_cast<int>(v);
}

// Keeps a running sum, so the cost does not grow with n: 1 2 3 with n = 2 gives 3 / 2 = 1.5, then
// (3 + 3 - 1) / 2 = 2.5. A NaN never leaves the sum, so every entry from there on is absent.
Series sma(std::span<const double> values, int n) {
  check_length(n, "sma");
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len < w) return out;
  double sum = 0;
  for (size_t i = 0; i < w; ++i) sum += values[i];
  out.set(w - 1, sum / n);
  for (size_t i = w; i < len; ++i) {
    sum += values[i];
    sum -= values[i - w];
    out.set(i, sum / n);
  }
  return out;
}

Series ema(std::span<const double> values, int n) {
  check_length(n, "ema");
  Series out(values.size());
  ema_into(out, 0, values.size(), n, [&](size_t i) { return values[i]; });
  return out;
}

// The first entry is n, since n changes need n + 1 values. For 10 11 10 12 with n = 2, the mean
// gain and loss are both 0.5, giving 50; the rise of 2 then makes them 1.25 and 0.25, giving about
// 83.3.
Series rsi(std::span<const double> values, int n) {
  check_length(n, "rsi");
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len <= w) return out;
  auto value = [](double ag, double al) {
    // With no losses the ratio would divide by zero; the answer is 100, even for prices that never
    // moved.
    return al == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + ag / al);
  };
  double gains = 0, losses = 0;
  for (size_t i = 1; i <= w; ++i) {
    double d = values[i] - values[i - 1];
    if (d >= 0)
      gains += d;
    else
      losses += -d;
  }
  double ag = gains / n, al = losses / n;
  out.set(w, value(ag, al));
  for (size_t i = w + 1; i < len; ++i) {
    double d = values[i] - values[i - 1];
    double g = d > 0 ? d : 0.0, l = d < 0 ? -d : 0.0;
    ag = (ag * (n - 1) + g) / n;
    al = (al * (n - 1) + l) / n;
    out.set(i, value(ag, al));
  }
  return out;
}

std::vector<double> true_range(const Candles& candles) {
  std::vector<double> tr(candles.size());
  for (size_t i = 0; i < candles.size(); ++i) tr[i] = true_range_at(candles, i);
  return tr;
}

// True ranges 2 4 6 with n = 2 seed 3 at entry 1, then give (3 * 1 + 6) / 2 = 4.5.
Series atr(const Candles& candles, int n) {
  check_length(n, "atr");
  const size_t len = candles.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len < w) return out;
  double sum = 0;
  for (size_t i = 0; i < w; ++i) sum += true_range_at(candles, i);
  double a = sum / n;
  out.set(w - 1, a);
  for (size_t i = w; i < len; ++i) {
    a = (a * (n - 1) + true_range_at(candles, i)) / n;
    out.set(i, a);
  }
  return out;
}

Series adx(const Candles& candles, int n) {
  check_length(n, "adx");
  const size_t len = candles.size(), w = static_cast<size_t>(n);
  Series out(len);
  // With n = 14, 28 candles give only absent entries; 29 fill entries 27 and 28.
  if (len < 2 * w + 1) return out;
  double str = 0, sp = 0, sm = 0;
  // Starts at 1 because a directional move compares a candle with the one before it. These are
  // running totals, not means: each later step takes off 1/n of the total and adds the new value.
  for (size_t i = 1; i <= w; ++i) {
    const DirectionalMove d = directional_move_at(candles, i);
    str += true_range_at(candles, i);
    sp += d.plus;
    sm += d.minus;
  }
  // DX[n .. 2n-1] seed the first ADX (their mean at entry 2n-1); then Wilder smoothing.
  double dx_sum = 0, a = 0;
  // Has to be called with i rising by one from n. For n = 14, entries 14 to 26 add 13 values and
  // entry 27 brings the 14th; for n = 1 the first call is already the seed.
  auto take = [&](size_t i, double dx) {
    if (i < 2 * w - 1) {
      dx_sum += dx;
      return;
    }
    a = i == 2 * w - 1 ? (dx_sum + dx) / n : (a * (n - 1) + dx) / n;
    out.set(i, a);
  };
  take(w, dx_of(str, sp, sm));
  for (size_t i = w + 1; i < len; ++i) {
    const DirectionalMove d = directional_move_at(candles, i);
    str = str - str / n + true_range_at(candles, i);
    sp = sp - sp / n + d.plus;
    sm = sm - sm / n + d.minus;
    take(i, dx_of(str, sp, sm));
  }
  return out;
}

Series highest_before(std::span<const double> values, int n) {
  check_length(n, "highest");
  return extreme_before(values.size(), n, [&](size_t i) { return values[i]; }, LARGER);
}

Series lowest_before(std::span<const double> values, int n) {
  check_length(n, "lowest");
  return extreme_before(values.size(), n, [&](size_t i) { return values[i]; }, SMALLER);
}

// Entry i covers the n candles before i and not candle i itself, so a candle can trade outside its
// own channel.
Channel donchian(const Candles& candles, int n) {
  check_length(n, "donchian");
  return {extreme_before(candles.size(), n, [&](size_t i) { return candles[i].h; }, LARGER),
          extreme_before(candles.size(), n, [&](size_t i) { return candles[i].l; }, SMALLER)};
}

Bands bollinger(std::span<const double> values, int n, double k) {
  check_length(n, "bollinger");
  if (!std::isfinite(k)) throw ValueError("bollinger width must be a finite number");
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Bands b{Series(len), sma(values, n), Series(len)};
  // The squares are summed afresh for each window, so the cost grows with n. The deviation divides
  // by n, not n - 1: values 2 and 4 with k = 2 have middle 3 and deviation 1, so the bands are 5
  // and 1.
  for (size_t i = w - 1; i < len; ++i) {
    const auto mid = b.middle[i];
    if (!mid) continue;
    double ss = 0;
    for (size_t j = i + 1 - w; j <= i; ++j) ss += (values[j] - *mid) * (values[j] - *mid);
    const double sd = std::sqrt(ss / n);
    b.upper.set(i, *mid + k * sd);
    b.lower.set(i, *mid - k * sd);
  }
  return b;
}

Series session_vwap(const Candles& candles, int64_t session_seconds) {
  if (session_seconds < 1)
    throw ValueError("vwap session length must be at least 1 second, got " +
                     std::to_string(session_seconds));
  Series out(candles.size());
  double pv = 0, vol = 0;
  int64_t session = 0;
  for (size_t i = 0; i < candles.size(); ++i) {
    const Candle& c = candles[i];
    int64_t s = floor_div(c.t, session_seconds);
    // Only the previous candle's session is compared, so candles have to be in time order for the
    // sums to restart once per session.
    if (i == 0 || s != session) {
      session = s;
      pv = vol = 0;
    }
    pv += (c.h + c.l + c.c) / 3.0 * c.v;
    vol += c.v;
    // Typical prices 10 and 20 with volumes 1 and 3 give 70 / 4 = 17.5. Until the session has
    // volume, the close stands in and avoids 0 / 0.
    out.set(i, vol == 0 ? c.c : pv / vol);
  }
  return out;
}

Macd macd(std::span<const double> values, int fast, int slow, int signal) {
  check_length(fast, "macd fast");
  check_length(slow, "macd slow");
  check_length(signal, "macd signal");
  const size_t len = values.size();
  // The line starts out as the fast average and is overwritten in place below, each entry being
  // read before it is set.
  Macd m{ema(values, fast), Series(len), Series(len)};
  const Series s = ema(values, slow);
  // len means no value found yet. Lengths 12, 26 and 9 on finite input start the line at entry 25
  // and the signal at 25 + 9 - 1 = 33.
  size_t first = len;
  for (size_t i = 0; i < len; ++i) {
    auto f = m.line[i], sl = s[i];
    m.line.set(i, f && sl ? std::optional<double>(*f - *sl) : std::nullopt);
    if (first == len && m.line[i]) first = i;
  }
  if (first == len) return m;
  // The signal line runs over the line from its first value on; a gap (non-finite input)
  // goes in as NaN and so leaves the signal absent from there.
  ema_into(m.signal, first, len, signal, [&](size_t i) { return m.line[i].value_or(ABSENT); });
  for (size_t i = first; i < len; ++i) {
    auto l = m.line[i], g = m.signal[i];
    if (l && g) m.histogram.set(i, *l - *g);
  }
  return m;
}

// Equal values before the step count: a going 1 to 3 while b goes 1 to 2 is a cross. An absent
// value among the four means no cross.
bool crossed_above(const Series& a, const Series& b, int64_t i) {
  if (i <= 0) return false;
  auto a0 = value_at(a, i - 1), b0 = value_at(b, i - 1), a1 = value_at(a, i), b1 = value_at(b, i);
  return a0 && b0 && a1 && b1 && *a0 <= *b0 && *a1 > *b1;
}

// Equality before the step counts here too, so a series that touches the other can next cross
// either way.
bool crossed_below(const Series& a, const Series& b, int64_t i) {
  if (i <= 0) return false;
  auto a0 = value_at(a, i - 1), b0 = value_at(b, i - 1), a1 = value_at(a, i), b1 = value_at(b, i);
  return a0 && b0 && a1 && b1 && *a0 >= *b0 && *a1 < *b1;
}

}  // namespace qm
