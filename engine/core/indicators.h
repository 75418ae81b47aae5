// Technical indicators over a candle list or a list of numbers: moving averages, RSI,
// true range and ATR, ADX, Donchian channels, Bollinger bands, session VWAP and MACD,
// plus the two cross tests. Each is one pass, worked out once per candle list and then
// read by bar index.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/market.h"

namespace qm {

// A series has exactly one entry per input value. An entry is absent where the indicator
// is not yet defined (warm-up) or where its value would not be a finite number (a zero
// divisor, a non-finite input). Entries are read as std::optional<double>, so an absent
// value can never be taken for a number: every value that can be read is finite. (Inside,
// an absent entry is kept as NaN, which set() never stores as a value; that keeps a
// series at 8 bytes an entry, half the size of a vector of optionals.)
class Series {
 public:
  Series() = default;
  // n entries, all absent.
  explicit Series(size_t n);
  // Entries as given; a non-finite value is absent.
  Series(std::initializer_list<std::optional<double>> entries);

  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }

  // Entry i; nullopt when absent or when i is past the end.
  std::optional<double> operator[](size_t i) const {
    if (i >= v_.size() || std::isnan(v_[i])) return std::nullopt;
    return v_[i];
  }

  // Sets entry i to v; a non-finite v (or nullopt) makes it absent. std::out_of_range when
  // i is past the end.
  void set(size_t i, double v);
  void set(size_t i, std::optional<double> v);

  // Same length and, entry by entry, both absent or both the same value.
  bool operator==(const Series& other) const;

 private:
  std::vector<double> v_;
};

// Entry i of a series; nullopt when absent or when i lies outside the series.
std::optional<double> value_at(const Series& s, int64_t i);

// One field of every candle.
std::vector<double> closes(const Candles& candles);
std::vector<double> highs(const Candles& candles);
std::vector<double> lows(const Candles& candles);
std::vector<double> volumes(const Candles& candles);

// A usable length: a finite whole number from 1 to INT_MAX.
bool is_length(double v);

// v as a length when is_length(v), else ValueError "<what> must be a whole number of at
// least 1, got <v>".
int to_length(double v, std::string_view what);

// Every function below takes its lengths as given and throws ValueError when one is
// under 1 (no series is built on a zero or negative length).

// Simple moving average: entry n-1 is the mean of the first n values, then a running sum.
Series sma(std::span<const double> values, int n);

// Exponential moving average, k = 2 / (n + 1), seeded at entry n-1 with the mean of the
// first n values.
Series ema(std::span<const double> values, int n);

// Wilder's RSI: first value at entry n (averages of the first n differences), then
// Wilder smoothing. 100 where the average loss is 0 (no falls, flat prices included).
Series rsi(std::span<const double> values, int n = 14);

// True range: entry 0 is the first candle's high - low; later entries the largest of
// high - low, |high - previous close| and |low - previous close|. Never absent.
std::vector<double> true_range(const Candles& candles);

// Wilder-smoothed ATR: entry n-1 is the mean of the first n true ranges (the first
// candle's high - low included), then a = (a * (n - 1) + tr) / n.
Series atr(const Candles& candles, int n = 14);

// Wilder's ADX: first value at entry 2n-1 (the mean of DX over entries n .. 2n-1), all
// absent when there are fewer than 2n + 1 candles.
Series adx(const Candles& candles, int n = 14);

// Highest (lowest) of the n values before each entry (entries i-n .. i-1, not i itself);
// entries 0 .. n-1 are absent.
Series highest_before(std::span<const double> values, int n);
Series lowest_before(std::span<const double> values, int n);

// Donchian channel of the n candles before each candle: upper = highest high, lower =
// lowest low (the current candle is not part of its own channel).
struct Channel {
  Series upper, lower;
};
Channel donchian(const Candles& candles, int n);

// Bollinger bands: middle = sma(n); upper / lower = middle +/- k population standard
// deviations of the window. k must be finite (ValueError otherwise).
struct Bands {
  Series upper, middle, lower;
};
Bands bollinger(std::span<const double> values, int n = 20, double k = 2.0);

// Volume-weighted typical price since the start of each session (floor of t divided by
// session_seconds; one UTC day by default). The close while the session's volume is 0.
// Every entry has a value (for finite input). session_seconds must be at least 1.
Series session_vwap(const Candles& candles, int64_t session_seconds = 86400);

// MACD: line = ema(fast) - ema(slow); signal = ema(signal) over the line from its first
// value on; histogram = line - signal.
struct Macd {
  Series line, signal, histogram;
};
Macd macd(std::span<const double> values, int fast = 12, int slow = 26, int signal = 9);

// a crosses above b at i: i > 0, all four values present, a[i-1] <= b[i-1], a[i] > b[i].
bool crossed_above(const Series& a, const Series& b, int64_t i);
// a crosses below b at i: the mirror, a[i-1] >= b[i-1] and a[i] < b[i].
bool crossed_below(const Series& a, const Series& b, int64_t i);

}  // namespace qm
