#include "engine/core/indicators.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/core/errors.h"

namespace qm {
namespace {

constexpr auto NONE = std::nullopt;

// Candles from (high, low, close), one hour apart, volume 1.
Candles hlc(std::initializer_list<std::array<double, 3>> rows) {
  Candles out;
  int64_t t = 0;
  for (const auto& r : rows) out.push_back({t += 3600, r[2], r[0], r[1], r[2], 1.0});
  return out;
}

// Compares a series with expected entries: absent where expected is absent, else within tol.
void expect_series(const Series& got, const Series& want, double tol = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << "entry " << i;
    if (want[i]) {
      EXPECT_NEAR(*got[i], *want[i], tol) << "entry " << i;
    }
  }
}

TEST(Indicators, SmaRunningMeanAfterWarmUp) {
  const std::vector<double> v{1, 2, 3, 4};
  expect_series(sma(v, 2), {NONE, 1.5, 2.5, 3.5});
  expect_series(sma(v, 4), {NONE, NONE, NONE, 2.5});
  expect_series(sma(v, 5), {NONE, NONE, NONE, NONE});
  expect_series(sma(v, 1), {1, 2, 3, 4});
  expect_series(sma(std::vector<double>{}, 3), {});
}

TEST(Indicators, EmaSeedsWithTheMeanOfTheFirstN) {
  // k = 2/3; seed 1.5 at entry 1.
  expect_series(ema(std::vector<double>{1, 2, 3, 4}, 2), {NONE, 1.5, 2.5, 3.5});
  // Seed (2+4+6)/3 = 4 at entry 2, then k = 0.5: 6, 8. Not seeded on the first value.
  expect_series(ema(std::vector<double>{2, 4, 6, 8, 10}, 3), {NONE, NONE, 4, 6, 8});
  expect_series(ema(std::vector<double>{2, 4}, 3), {NONE, NONE});
}

TEST(Indicators, RsiWilderSmoothing) {
  // Differences +1 +1 -1 +2 with n 2: first averages 1 and 0 -> 100; then
  // ag 0.5, al 0.5 -> 50; then ag 1.25, al 0.25 -> 100 - 100/6.
  expect_series(rsi(std::vector<double>{1, 2, 3, 2, 4}, 2),
                {NONE, NONE, 100, 50, 100 - 100.0 / 6});
  // No falls (rising or flat) gives 100 from entry n on.
  expect_series(rsi(std::vector<double>{1, 2, 3, 4}, 2), {NONE, NONE, 100, 100});
  expect_series(rsi(std::vector<double>{5, 5, 5, 5}, 3), {NONE, NONE, NONE, 100});
  // All falls gives 0; L <= n gives nothing.
  expect_series(rsi(std::vector<double>{4, 3, 2}, 2), {NONE, NONE, 0});
  expect_series(rsi(std::vector<double>{1, 2, 3}, 3), {NONE, NONE, NONE});
}

TEST(Indicators, TrueRangeAndAtr) {
  const Candles c = hlc({{10, 8, 9}, {12, 9, 11}, {11, 10, 10}, {15, 13, 14}});
  // 2 (first high - low), 3 (high - low), 1 (|low - prev close|), 5 (|high - prev close|).
  EXPECT_EQ(true_range(c), (std::vector<double>{2, 3, 1, 5}));
  EXPECT_TRUE(true_range({}).empty());
  // Only value of n 3 over 3 candles: their mean, the first high - low included.
  expect_series(atr(Candles(c.begin(), c.begin() + 3), 3), {NONE, NONE, 2});
  // Then Wilder: (2 * 2 + 5) / 3.
  expect_series(atr(c, 3), {NONE, NONE, 2, 3});
  expect_series(atr(c, 5), {NONE, NONE, NONE, NONE});
}

TEST(Indicators, AdxWarmUpAndValues) {
  // n 2. +DM/-DM alternate; sums over bars 1..2 give DX[2] = 0, then
  // DX[3] = 50, DX[4] = 25, DX[5] = 37.5; ADX[3] = mean(0, 50), then Wilder smoothing.
  const Candles c = hlc({{10, 8, 9}, {12, 9, 11}, {11, 7, 8}, {13, 8, 12}, {12, 6, 7}, {14, 7, 13}});
  expect_series(adx(c, 2), {NONE, NONE, NONE, 25, 25, 31.25}, 1e-9);
  // Needs 2n + 1 candles: with 2n all absent.
  expect_series(adx(Candles(c.begin(), c.begin() + 4), 2), {NONE, NONE, NONE, NONE});
  // n 1: DX itself from entry 1.
  Series one = adx(c, 1);
  EXPECT_FALSE(one[0]);
  EXPECT_TRUE(one[1]);

  // n 14: 28 candles give nothing, 29 give entries 27 and 28. A steady rise has no -DM: 100.
  Candles rise;
  for (int i = 0; i < 29; ++i) rise.push_back({i * 3600, 0, 100.0 + i, 99.0 + i, 100.0 + i, 1});
  Series a28 = adx(Candles(rise.begin(), rise.end() - 1), 14);
  for (size_t i = 0; i < a28.size(); ++i) EXPECT_FALSE(a28[i]);
  Series a29 = adx(rise, 14);
  for (int i = 0; i < 27; ++i) EXPECT_FALSE(a29[i]) << i;
  EXPECT_DOUBLE_EQ(a29[27].value(), 100);
  EXPECT_DOUBLE_EQ(a29[28].value(), 100);
}

TEST(Indicators, DonchianExcludesTheCurrentCandle) {
  Candles c;
  for (int i = 0; i < 21; ++i) c.push_back({i * 3600, 0, 100.0 + i, 90.0 - i, 95, 1});
  Channel ch = donchian(c, 20);
  EXPECT_FALSE(ch.upper[19]);
  EXPECT_FALSE(ch.lower[19]);
  EXPECT_EQ(ch.upper[20], 119);  // highest of candles 0..19, not candle 20's 120
  EXPECT_EQ(ch.lower[20], 71);

  // A window that slides past its old extreme.
  const std::vector<double> v{1, 5, 2, 3, 4, 0};
  expect_series(highest_before(v, 2), {NONE, NONE, 5, 5, 3, 4});
  expect_series(lowest_before(v, 2), {NONE, NONE, 1, 2, 2, 3});
  expect_series(highest_before(v, 1), {NONE, 1, 5, 2, 3, 4});
}

TEST(Indicators, WindowExtremesMatchAPlainScan) {
  // Block-wise extremes against a scan of each window, over lengths around the block edges.
  std::vector<double> v;
  uint64_t x = 12345;
  for (int i = 0; i < 97; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    v.push_back(static_cast<double>(x >> 40) / 1000.0);
  }
  for (size_t len : {1u, 2u, 7u, 8u, 9u, 30u, 97u}) {
    std::span<const double> part(v.data(), len);
    for (int n : {1, 2, 3, 7, 8, 29, 96, 97, 200}) {
      Series hi = highest_before(part, n), lo = lowest_before(part, n);
      ASSERT_EQ(hi.size(), len);
      for (size_t i = 0; i < len; ++i) {
        if (i < static_cast<size_t>(n)) {
          EXPECT_FALSE(hi[i] || lo[i]) << len << " " << n << " " << i;
          continue;
        }
        double h = v[i - n], l = v[i - n];
        for (size_t j = i - n; j < i; ++j) h = std::max(h, v[j]), l = std::min(l, v[j]);
        EXPECT_EQ(hi[i], h) << len << " " << n << " " << i;
        EXPECT_EQ(lo[i], l) << len << " " << n << " " << i;
      }
    }
  }
}

TEST(Indicators, BollingerPopulationDeviation) {
  Bands b = bollinger(std::vector<double>{1, 2, 3, 5}, 2, 2.0);
  expect_series(b.middle, {NONE, 1.5, 2.5, 4});
  expect_series(b.upper, {NONE, 2.5, 3.5, 6});  // sd 0.5, 0.5, 1
  expect_series(b.lower, {NONE, 0.5, 1.5, 2});
  Bands flat = bollinger(std::vector<double>{7, 7, 7, 7}, 3, 2.0);
  EXPECT_EQ(flat.upper[3], 7);
  EXPECT_EQ(flat.middle[3], 7);
  EXPECT_EQ(flat.lower[3], 7);
  Bands short_input = bollinger(std::vector<double>{1, 2}, 3, 2.0);
  expect_series(short_input.upper, {NONE, NONE});
}

TEST(Indicators, SessionVwapRestartsEachDay) {
  const int64_t day = 86400;
  Candles c = {
      {0, 0, 12, 8, 10, 2},            // typical 10
      {3600, 0, 15, 9, 12, 1},         // typical 12: (20 + 12) / 3
      {day, 0, 9, 5, 7, 0},            // new day, no volume yet: its own close
      {day + 3600, 0, 9, 6, 6, 3},     // typical 7
      {2 * day - 1, 0, 11, 9, 10, 1},  // still the same day: (21 + 10) / 4
  };
  expect_series(session_vwap(c), {10, 32.0 / 3, 7, 7, 31.0 / 4});
  // Hourly sessions restart every candle here.
  expect_series(session_vwap(c, 3600), {10, 12, 7, 7, 10});
  // Times before 1970 round down to their own day.
  Candles early = {{-3600, 0, 3, 3, 3, 1}, {0, 0, 6, 6, 6, 1}};
  expect_series(session_vwap(early), {3, 6});
}

TEST(Indicators, MacdLineSignalHistogram) {
  // fast 2, slow 3, signal 2 over 1, 2, 4, ..., 32, worked out in fractions.
  Macd m = macd(std::vector<double>{1, 2, 4, 8, 16, 32}, 2, 3, 2);
  expect_series(m.line, {NONE, NONE, 5.0 / 6, 11.0 / 9, 239.0 / 108, 2791.0 / 648});
  expect_series(m.signal, {NONE, NONE, NONE, 37.0 / 36, 589.0 / 324, 3380.0 / 972});
  expect_series(m.histogram, {NONE, NONE, NONE, 7.0 / 36, 239.0 / 108 - 589.0 / 324,
                              2791.0 / 648 - 3380.0 / 972});

  // Defaults: line from index 25, signal and histogram from 33; nothing on 25 values.
  std::vector<double> v;
  for (int i = 0; i < 40; ++i) v.push_back(100 + std::sin(i) * 5);
  Macd d = macd(v);
  EXPECT_FALSE(d.line[24]);
  EXPECT_TRUE(d.line[25]);
  EXPECT_FALSE(d.signal[32]);
  EXPECT_TRUE(d.signal[33]);
  EXPECT_FALSE(d.histogram[32]);
  EXPECT_TRUE(d.histogram[33]);
  Macd few = macd(std::vector<double>(v.begin(), v.begin() + 25));
  for (size_t i = 0; i < 25; ++i) EXPECT_FALSE(few.line[i] || few.signal[i] || few.histogram[i]);
}

TEST(Indicators, Crosses) {
  const Series a{1, 2, 3, 3, 2, NONE, 5};
  const Series b{2, 2, 2, 3, 3, 1, 1};
  // i = 0 never; from equality counts (1 -> 2); touching is no cross (3).
  EXPECT_FALSE(crossed_above(a, b, 0));
  EXPECT_FALSE(crossed_above(a, b, 1));  // touches
  EXPECT_TRUE(crossed_above(a, b, 2));   // from equality
  EXPECT_FALSE(crossed_above(a, b, 3));
  EXPECT_TRUE(crossed_below(a, b, 4));  // from equality
  EXPECT_FALSE(crossed_below(a, b, 3));
  EXPECT_FALSE(crossed_above(a, b, 6));  // a[5] missing
  EXPECT_FALSE(crossed_below(a, b, 5));
  EXPECT_FALSE(crossed_above(a, b, 7));  // past the end
  EXPECT_FALSE(crossed_above(a, b, -1));
}

TEST(Indicators, BadLengthsFailClearly) {
  const std::vector<double> v{1, 2, 3};
  const Candles c = hlc({{2, 1, 1}, {3, 2, 2}});
  EXPECT_THROW(sma(v, 0), ValueError);
  EXPECT_THROW(ema(v, -1), ValueError);
  EXPECT_THROW(rsi(v, 0), ValueError);
  EXPECT_THROW(atr(c, 0), ValueError);
  EXPECT_THROW(adx(c, 0), ValueError);
  EXPECT_THROW(donchian(c, 0), ValueError);
  EXPECT_THROW(bollinger(v, 0, 2.0), ValueError);
  EXPECT_THROW(bollinger(v, 2, std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(session_vwap(c, 0), ValueError);
  EXPECT_THROW(macd(v, 12, 0, 9), ValueError);
  try {
    sma(v, 0);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "sma length must be at least 1, got 0");
  }

  EXPECT_EQ(to_length(3.0, "n"), 3);
  for (double bad : {0.0, -2.0, 2.5, 1e10, std::nan(""), double(INFINITY)})
    EXPECT_THROW(to_length(bad, "n"), ValueError) << bad;
  try {
    to_length(2.5, "setting ema_fast");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "setting ema_fast must be a whole number of at least 1, got 2.5");
  }
}

TEST(Indicators, NonFiniteInputIsAbsentNotNaN) {
  const double nan = std::nan("");
  Series s = sma(std::vector<double>{1, nan, 3, 4}, 2);
  for (size_t i = 0; i < s.size(); ++i) EXPECT_FALSE(s[i] && std::isnan(*s[i]));
  EXPECT_FALSE(s[1]);
  Series r = rsi(std::vector<double>{1, 2, INFINITY, 3}, 1);
  for (size_t i = 0; i < r.size(); ++i) EXPECT_FALSE(r[i] && !std::isfinite(*r[i]));
  EXPECT_FALSE(value_at(s, -1));
  EXPECT_FALSE(value_at(s, 4));
}

TEST(Indicators, SeriesNeverHandsOutANonFiniteValue) {
  Series s{1.0, std::nan(""), NONE, INFINITY};
  EXPECT_EQ(s[0], 1.0);
  EXPECT_FALSE(s[1]);
  EXPECT_FALSE(s[2]);
  EXPECT_FALSE(s[3]);
  EXPECT_FALSE(s[4]);  // past the end
  s.set(0, -INFINITY);
  EXPECT_FALSE(s[0]);  // overwriting with a non-finite value clears the entry
  s.set(2, 2.5);
  s.set(1, std::optional<double>(0.0));
  EXPECT_EQ(s, (Series{NONE, 0.0, 2.5, NONE}));
  EXPECT_NE(s, (Series{NONE, 0.0, 2.5}));
  EXPECT_THROW(s.set(4, 1.0), std::out_of_range);
}

}  // namespace
}  // namespace qm
