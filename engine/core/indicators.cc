#include "engine/core/indicators.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/text/number_text.h"

namespace qm {
namespace {

// Stores a computed value; a value that is not finite stays absent.
inline void put(Series& s, size_t i, double v) {
  if (std::isfinite(v)) s[i] = v;
}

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

// Extreme of the n values before each entry, with a monotonic queue of indices (one pass).
// better(a, b) is true when a should replace b as the window's extreme.
template <typename Better>
Series extreme_before(std::span<const double> values, int n, Better better) {
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Series out(len);
  std::vector<size_t> q(len);
  size_t head = 0, tail = 0;
  for (size_t i = 0; i < len; ++i) {
    if (i >= w) {
      while (head < tail && q[head] < i - w) ++head;
      if (head < tail) put(out, i, values[q[head]]);
    }
    while (head < tail && !better(values[q[tail - 1]], values[i])) --tail;
    q[tail++] = i;
  }
  return out;
}

// DX from smoothed sums of true range, +DM and -DM.
double dx_of(double tr, double p, double m) {
  if (tr == 0) return 0.0;
  double pdi = 100.0 * p / tr, mdi = 100.0 * m / tr;
  if (pdi + mdi == 0) return 0.0;
  return 100.0 * std::fabs(pdi - mdi) / (pdi + mdi);
}

}  // namespace

std::optional<double> value_at(const Series& s, int64_t i) {
  if (i < 0 || static_cast<uint64_t>(i) >= s.size()) return std::nullopt;
  return s[static_cast<size_t>(i)];
}

std::vector<double> closes(const Candles& candles) { return field(candles, &Candle::c); }
std::vector<double> highs(const Candles& candles) { return field(candles, &Candle::h); }
std::vector<double> lows(const Candles& candles) { return field(candles, &Candle::l); }
std::vector<double> volumes(const Candles& candles) { return field(candles, &Candle::v); }

bool is_length(double v) {
  return std::isfinite(v) && v == std::floor(v) && v >= 1 && v <= static_cast<double>(INT_MAX);
}

int to_length(double v, std::string_view what) {
  if (!is_length(v))
    throw ValueError(std::string(what) + " must be a whole number of at least 1, got " +
                     text::repr(v));
  return static_cast<int>(v);
}

Series sma(std::span<const double> values, int n) {
  check_length(n, "sma");
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len < w) return out;
  double sum = 0;
  for (size_t i = 0; i < w; ++i) sum += values[i];
  put(out, w - 1, sum / n);
  for (size_t i = w; i < len; ++i) {
    sum += values[i];
    sum -= values[i - w];
    put(out, i, sum / n);
  }
  return out;
}

Series ema(std::span<const double> values, int n) {
  check_length(n, "ema");
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len < w) return out;
  const double k = 2.0 / (n + 1.0);
  double sum = 0;
  for (size_t i = 0; i < w; ++i) sum += values[i];
  double e = sum / n;
  put(out, w - 1, e);
  for (size_t i = w; i < len; ++i) {
    e = values[i] * k + e * (1 - k);
    put(out, i, e);
  }
  return out;
}

Series rsi(std::span<const double> values, int n) {
  check_length(n, "rsi");
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len <= w) return out;
  auto value = [](double ag, double al) { return al == 0 ? 100.0 : 100.0 - 100.0 / (1.0 + ag / al); };
  double gains = 0, losses = 0;
  for (size_t i = 1; i <= w; ++i) {
    double d = values[i] - values[i - 1];
    if (d >= 0)
      gains += d;
    else
      losses += -d;
  }
  double ag = gains / n, al = losses / n;
  put(out, w, value(ag, al));
  for (size_t i = w + 1; i < len; ++i) {
    double d = values[i] - values[i - 1];
    double g = d > 0 ? d : 0.0, l = d < 0 ? -d : 0.0;
    ag = (ag * (n - 1) + g) / n;
    al = (al * (n - 1) + l) / n;
    put(out, i, value(ag, al));
  }
  return out;
}

std::vector<double> true_range(const Candles& candles) {
  std::vector<double> tr;
  tr.reserve(candles.size());
  for (size_t i = 0; i < candles.size(); ++i) {
    const Candle& c = candles[i];
    double r = c.h - c.l;
    if (i > 0) {
      double pc = candles[i - 1].c;
      r = std::max({r, std::fabs(c.h - pc), std::fabs(c.l - pc)});
    }
    tr.push_back(r);
  }
  return tr;
}

Series atr(const Candles& candles, int n) {
  check_length(n, "atr");
  const size_t len = candles.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len < w) return out;
  std::vector<double> tr = true_range(candles);
  double sum = 0;
  for (size_t i = 0; i < w; ++i) sum += tr[i];
  double a = sum / n;
  put(out, w - 1, a);
  for (size_t i = w; i < len; ++i) {
    a = (a * (n - 1) + tr[i]) / n;
    put(out, i, a);
  }
  return out;
}

Series adx(const Candles& candles, int n) {
  check_length(n, "adx");
  const size_t len = candles.size(), w = static_cast<size_t>(n);
  Series out(len);
  if (len < 2 * w + 1) return out;
  // +DM and -DM of bar i (i >= 1).
  auto dm = [&](size_t i, double& p, double& m) {
    double up = candles[i].h - candles[i - 1].h, down = candles[i - 1].l - candles[i].l;
    p = (up > down && up > 0) ? up : 0.0;
    m = (down > up && down > 0) ? down : 0.0;
  };
  std::vector<double> tr = true_range(candles);
  double str = 0, sp = 0, sm = 0, p, m;
  for (size_t i = 1; i <= w; ++i) {
    dm(i, p, m);
    str += tr[i];
    sp += p;
    sm += m;
  }
  // DX[n .. 2n-1] seed the first ADX (their mean at entry 2n-1); then Wilder smoothing.
  double dx_sum = 0, a = 0;
  auto take = [&](size_t i, double dx) {
    if (i < 2 * w - 1) {
      dx_sum += dx;
      return;
    }
    a = i == 2 * w - 1 ? (dx_sum + dx) / n : (a * (n - 1) + dx) / n;
    put(out, i, a);
  };
  take(w, dx_of(str, sp, sm));
  for (size_t i = w + 1; i < len; ++i) {
    dm(i, p, m);
    str = str - str / n + tr[i];
    sp = sp - sp / n + p;
    sm = sm - sm / n + m;
    take(i, dx_of(str, sp, sm));
  }
  return out;
}

Series highest_before(std::span<const double> values, int n) {
  check_length(n, "highest");
  return extreme_before(values, n, [](double a, double b) { return a > b; });
}

Series lowest_before(std::span<const double> values, int n) {
  check_length(n, "lowest");
  return extreme_before(values, n, [](double a, double b) { return a < b; });
}

Channel donchian(const Candles& candles, int n) {
  check_length(n, "donchian");
  return {highest_before(highs(candles), n), lowest_before(lows(candles), n)};
}

Bands bollinger(std::span<const double> values, int n, double k) {
  check_length(n, "bollinger");
  if (!std::isfinite(k)) throw ValueError("bollinger width must be a finite number");
  const size_t len = values.size(), w = static_cast<size_t>(n);
  Bands b{Series(len), sma(values, n), Series(len)};
  for (size_t i = w - 1; i < len; ++i) {
    if (!b.middle[i]) continue;
    const double mid = *b.middle[i];
    double ss = 0;
    for (size_t j = i + 1 - w; j <= i; ++j) ss += (values[j] - mid) * (values[j] - mid);
    const double sd = std::sqrt(ss / n);
    put(b.upper, i, mid + k * sd);
    put(b.lower, i, mid - k * sd);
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
    if (i == 0 || s != session) {
      session = s;
      pv = vol = 0;
    }
    pv += (c.h + c.l + c.c) / 3.0 * c.v;
    vol += c.v;
    put(out, i, vol == 0 ? c.c : pv / vol);
  }
  return out;
}

Macd macd(std::span<const double> values, int fast, int slow, int signal) {
  check_length(fast, "macd fast");
  check_length(slow, "macd slow");
  check_length(signal, "macd signal");
  const size_t len = values.size();
  Macd m{Series(len), Series(len), Series(len)};
  Series f = ema(values, fast), s = ema(values, slow);
  size_t first = len;
  for (size_t i = 0; i < len; ++i) {
    if (f[i] && s[i]) {
      put(m.line, i, *f[i] - *s[i]);
      if (first == len && m.line[i]) first = i;
    }
  }
  if (first == len) return m;
  // The signal line runs over the line from its first value on; a gap (non-finite input)
  // goes in as NaN and so leaves the signal absent from there.
  std::vector<double> tail;
  tail.reserve(len - first);
  for (size_t i = first; i < len; ++i) tail.push_back(m.line[i] ? *m.line[i] : NAN);
  Series sig = ema(tail, signal);
  for (size_t i = first; i < len; ++i) {
    m.signal[i] = sig[i - first];
    if (m.line[i] && m.signal[i]) put(m.histogram, i, *m.line[i] - *m.signal[i]);
  }
  return m;
}

bool crossed_above(const Series& a, const Series& b, int64_t i) {
  if (i <= 0) return false;
  auto a0 = value_at(a, i - 1), b0 = value_at(b, i - 1), a1 = value_at(a, i), b1 = value_at(b, i);
  return a0 && b0 && a1 && b1 && *a0 <= *b0 && *a1 > *b1;
}

bool crossed_below(const Series& a, const Series& b, int64_t i) {
  if (i <= 0) return false;
  auto a0 = value_at(a, i - 1), b0 = value_at(b, i - 1), a1 = value_at(a, i), b1 = value_at(b, i);
  return a0 && b0 && a1 && b1 && *a0 >= *b0 && *a1 < *b1;
}

}  // namespace qm
