/*
 * Checks the synthetic candle series from outside: exact values for the default options, then
 * lengths, times, price bounds, volatility and refusals, and last the random number generator by
 * itself. Tests build options with with() and run them through make(), which sets a fake clock, so
 * the result doesn't depend on when they run. log_returns() and stdev() turn candles into
 * statistics; as the seeds are fixed, the tolerances on them give the same verdict on each run.
 */
#include "engine/core/synthetic.h"

#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "common/random.h"

namespace qm {
namespace {

// 8000 s past a 4-hour boundary (1699992000), so tests also cover a clock that stands inside a
// candle.
constexpr double NOW = 1'700'000'000.0;

Candles make(SyntheticOptions o = {}, double now = NOW) {
  FakeClock clock(now);
  return synthetic(clock, o);
}

SyntheticOptions with(int64_t n, std::optional<std::vector<Regime>> regimes = std::nullopt,
                      int tf_min = 240) {
  SyntheticOptions o;
  o.n = n;
  o.regimes = std::move(regimes);
  o.tf_min = tf_min;
  return o;
}

// The tolerance is relative: a price of 30000 may differ by 3e-8, a volume of 100 by 1e-10. That
// leaves room for the last digits of a double but not for a changed random sequence.
void expect_close(double got, double want) {
  EXPECT_NEAR(got, want, std::fabs(want) * 1e-12) << "want " << want;
}

// The move inside a candle, open to close, which is the regime's log return for that candle as
// long as the floor of 0.01 isn't reached.
std::vector<double> log_returns(const Candles& k) {
  std::vector<double> r;
  for (const Candle& c : k) r.push_back(std::log(c.c / c.o));
  return r;
}

// Sample deviation, dividing by n - 1, so it needs at least two values.
double stdev(const std::vector<double>& x) {
  double mean = std::accumulate(x.begin(), x.end(), 0.0) / x.size();
  double ss = 0;
  for (double v : x) ss += (v - mean) * (v - mean);
  return std::sqrt(ss / (x.size() - 1));
}

// The fixed series every build and machine must give for the default arguments.
TEST(Synthetic, SeedSevenGivesTheSameCandlesEverywhere) {
  Candles k = make();
  ASSERT_EQ(k.size(), 2000u);
  struct Want {
    size_t i;
    int64_t t;
    double o, h, l, c, v;
  };
  // The last candle opens at 1699977600 and closes 14400 s later at 1699992000, the last boundary
  // before NOW. The first opens 1999 candles earlier: 1699977600 - 1999 * 14400 = 1671192000.
  // Candle 1 opens at the close of candle 0.
  for (const Want& w :
       {Want{0, 1671192000, 30000, 30615.398399814025, 29770.229309344351, 30385.627709158376,
             184.16617764730984},
        Want{1, 1671206400, 30385.627709158376, 30452.309558038069, 29956.868701513213,
             30023.550550392905, 336.40531090659186},
        Want{999, 1685577600, 27642.897816009128, 27738.239115755005, 27491.77092975258,
             27587.112229498456, 111.1802819226149},
        Want{1999, 1699977600, 15529.693283273953, 15605.714724836776, 15244.400301966483,
             15320.421743529307, 288.53540805739209}}) {
    SCOPED_TRACE(w.i);
    EXPECT_EQ(k[w.i].t, w.t);
    expect_close(k[w.i].o, w.o);
    expect_close(k[w.i].h, w.h);
    expect_close(k[w.i].l, w.l);
    expect_close(k[w.i].c, w.c);
    expect_close(k[w.i].v, w.v);
  }
}

TEST(Synthetic, SameArgumentsSamePricesOnlyTimesFollowTheClock) {
  Candles a = make();
  // Three whole candles and 5 s later. NOW is 8000 s into a candle of 14400 s, so the extra 5 s
  // cross no boundary and the times shift by exactly three candles.
  Candles b = make({}, NOW + 14400 * 3 + 5);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].t + 14400 * 3, b[i].t);
    EXPECT_EQ(a[i].c, b[i].c);
  }
  EXPECT_EQ(make(), a);
}

TEST(Synthetic, LongerSeriesStartsWithTheShorterOne) {
  Candles shortk = make(with(300));
  Candles longk = make(with(2001));
  ASSERT_EQ(longk.size(), 2001u);
  // Closes alone are compared: both series end at the same clock time, so the longer one starts
  // earlier and its times differ.
  for (size_t i = 0; i < shortk.size(); ++i) EXPECT_EQ(shortk[i].c, longk[i].c) << i;
  // n 2001 runs the whole cycle and then the first candle of an up regime.
  EXPECT_EQ(make(with(2000)).back().c, longk[1999].c);
}

TEST(Synthetic, NearbySeedsAreUnrelated) {
  SyntheticOptions a = with(2000), b = with(2000);
  b.seed = 8;
  std::vector<double> ra = log_returns(make(a)), rb = log_returns(make(b));
  double ma = std::accumulate(ra.begin(), ra.end(), 0.0) / ra.size();
  double mb = std::accumulate(rb.begin(), rb.end(), 0.0) / rb.size();
  double cov = 0;
  for (size_t i = 0; i < ra.size(); ++i) cov += (ra[i] - ma) * (rb[i] - mb);
  // Pearson correlation. For 2000 unrelated pairs its standard error is about 1 / sqrt(2000) =
  // 0.022, so 0.15 leaves room for the drifts both series share.
  double corr = cov / (ra.size() - 1) / stdev(ra) / stdev(rb);
  // The regimes' drifts are shared, the noise is not.
  EXPECT_LT(std::fabs(corr), 0.15);
}

// synthetic_count() tells the length up front, so that a caller can reserve it.
TEST(Synthetic, LengthIsTheSmallerOfNAndTheRegimes) {
  std::vector<Regime> crash = {{"crash", 500}};
  // Regimes of zero or negative length add nothing, so 0, -3 and 4 bars make 4 candles although n
  // is 10. Without regimes the 2000-candle cycle repeats, which is how n = 5000 is reached in
  // full.
  const std::vector<std::pair<SyntheticOptions, size_t>> cases = {
      {with(2500, crash), 500},
      {with(300, crash), 300},
      {with(10, std::vector<Regime>{{"up", 0}, {"pump", -3}, {"chop", 4}}), 4},
      {with(0), 0},
      {with(-5), 0},
      {with(5000), 5000}};
  for (const auto& [o, want] : cases) {
    EXPECT_EQ(make(o).size(), want) << o.n;
    EXPECT_EQ(synthetic_count(o), static_cast<int64_t>(want)) << o.n;
  }
}

// Filling storage reserved elsewhere gives the same candles in that same storage, whatever
// it held before; an error leaves it empty.
TEST(Synthetic, IntoReservedStorageGivesTheSameCandles) {
  FakeClock clock(NOW);
  const SyntheticOptions o = with(700);
  Candles out(3);  // stale candles, to be dropped
  out.reserve(static_cast<size_t>(synthetic_count(o)));
  // Taken after reserve(), which may itself move the storage; from here on a changed pointer would
  // mean that filling reallocated.
  const Candle* storage = out.data();
  synthetic_into(clock, o, out);
  EXPECT_EQ(out.data(), storage);
  EXPECT_TRUE(out == make(o));
  // out still holds 700 candles here, so the check for emptiness below shows that the failed call
  // cleared them.
  EXPECT_THROW(synthetic_into(clock, with(10, std::nullopt, 0), out), ValueError);
  EXPECT_TRUE(out.empty());
}

TEST(Synthetic, TimesEndAtOrBeforeTheCallOnCandleBoundaries) {
  for (int tf : {15, 60, 240, 1440}) {
    const double now = NOW + 1234.5;
    Candles k = make(with(700, std::nullopt, tf), now);
    const int64_t len = tf * 60;
    ASSERT_EQ(k.size(), 700u);
    EXPECT_EQ(k.front().t % len, 0);
    EXPECT_LE(k.back().t + len, now);
    // Bounds how stale the series may be: the last candle opens less than three candle lengths
    // before now.
    EXPECT_GT(k.back().t + 2 * len, now - len);
    for (size_t i = 1; i < k.size(); ++i) ASSERT_EQ(k[i].t - k[i - 1].t, len);
  }
}

// A long crash walks the price towards zero; the close stops at 0.01 so every candle stays
// a candle.
TEST(Synthetic, EveryCandleIsValidEvenInALongCrash) {
  // In the crash case drift alone takes -0.012 a candle, and ln(30000 / 0.01) is about 14.9, so
  // the floor is near after some 1240 of the 20000 candles and the rest press against it.
  std::vector<SyntheticOptions> cases = {with(20000, std::vector<Regime>{{"crash", 20000}}),
                                         with(5000, std::nullopt, 15), with(3000, std::nullopt, 1440)};
  cases[1].seed = 123;
  cases[2].start_price = 0.02;
  for (const SyntheticOptions& o : cases) {
    Candles k = make(o);
    ASSERT_EQ(k.size(), static_cast<size_t>(o.n));
    for (const Candle& c : k) {
      ASSERT_GE(c.c, 0.01) << c.t;
      ASSERT_GE(c.l, 0.01) << c.t;
      ASSERT_LE(c.l, std::min(c.o, c.c)) << c.t;
      ASSERT_GE(c.h, std::max(c.o, c.c)) << c.t;
      ASSERT_TRUE(std::isfinite(c.v) && c.v >= 0) << c.t;
    }
  }
  EXPECT_LT(make(cases[0]).back().c, 0.02);
}

TEST(Synthetic, VolatilityScalesWithTheSquareRootOfTheCandleSize) {
  // The factor is sqrt(tf / 240): 15 / 240 = 1/16 gives 0.25 and 1440 / 240 gives sqrt(6). Over
  // 20000 returns the standard error of the deviation is about 0.5 percent, so 3 percent is a wide
  // margin.
  for (auto [tf, scale] : {std::pair{15, 0.25}, std::pair{240, 1.0}, std::pair{1440, std::sqrt(6.0)}}) {
    std::vector<double> r = log_returns(make(with(20000, std::vector<Regime>{{"chop", 20000}}, tf)));
    EXPECT_NEAR(stdev(r) / (0.009 * scale), 1.0, 0.03) << tf;
  }
}

TEST(Synthetic, BadArgumentsAreErrors) {
  try {
    make(with(10, std::vector<Regime>{{"up", 5}, {"moon", 5}}));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "unknown regime kind 'moon'");
  }
  EXPECT_THROW(make(with(10, std::nullopt, 0)), ValueError);
  SyntheticOptions cheap = with(10);
  cheap.start_price = 0.001;
  EXPECT_THROW(make(cheap), ValueError);
  // NaN compares false with any bound, so a lone test for "below 0.01" would let it through.
  cheap.start_price = std::nan("");
  EXPECT_THROW(make(cheap), ValueError);
  // About 9.2e15 candles of 14400 s exceed the range of int64_t seconds, so this has to be refused
  // before storage is taken or a time is computed.
  EXPECT_THROW(make(with(INT64_MAX / 1000)), ValueError);
  EXPECT_TRUE(is_regime_kind("pump"));
  EXPECT_FALSE(is_regime_kind("moon"));
}

TEST(Rng, NormalDeviatesHaveTheirMeanAndSpread) {
  Rng rng(42);
  std::vector<double> x;
  // With 100000 draws the standard error of the mean is 20 / sqrt(100000) = 0.063, so 0.3 is more
  // than four of them.
  for (int i = 0; i < 100000; ++i) x.push_back(rng.normal(50, 20));
  EXPECT_NEAR(std::accumulate(x.begin(), x.end(), 0.0) / x.size(), 50, 0.3);
  EXPECT_NEAR(stdev(x), 20, 0.3);
  Rng a(1), b(1), c(2);
  EXPECT_EQ(a.next(), b.next());
  EXPECT_NE(a.next(), c.next());
}

}  // namespace
}  // namespace qm
