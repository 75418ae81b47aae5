/*
 * Pins the number texts to literal strings, and checks fixed and signed_fixed against snprintf
 * over a large set of values. The literal tables hold cases worked out by hand, such as ties,
 * signed zero and the switch to an exponent. The snprintf test builds one list of values first,
 * then runs it through a list of precisions. Its random part comes from a fixed seed.
 */
#include "common/text/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "common/random.h"

#include "common/text/json.h"

namespace qm::text {
namespace {

// The table brackets both switches of notation: 0.0001 and 1e15 are still written out, while 1e-05
// and 1e16 take an exponent. 0.1 + 0.2 needs all 17 digits to read back to the same double, and
// 5e-324 is the smallest positive one.
TEST(NumberText, ReprIsShortestWithPoint) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {100.0, "100.0"},      {105.96, "105.96"},  {1e-05, "1e-05"},   {0.0001, "0.0001"},
      {0.035, "0.035"},      {5e-05, "5e-05"},    {1.5e-07, "1.5e-07"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},       {1.5e16, "1.5e+16"}, {1e15, "1000000000000000.0"}, {123456789.0, "123456789.0"},
      {-2.5, "-2.5"},        {0.0, "0.0"},        {-0.0, "-0.0"},     {101.919015, "101.919015"},
      {1e300, "1e+300"},     {5e-324, "5e-324"},  {0.8333333333333334, "0.8333333333333334"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.v), c.want) << c.want;
  EXPECT_EQ(repr(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(repr(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(repr(std::optional<double>()), "None");
  EXPECT_EQ(repr(std::optional<double>(2.0)), "2.0");
}

TEST(NumberText, FixedRoundsTheBinaryValueTiesToEven) {
  EXPECT_EQ(fixed(2.675, 2), "2.67");  // 2.67499999... in binary
  EXPECT_EQ(fixed(0.125, 2), "0.12");  // exact tie goes to even
  // Also an exact tie, between 0.37 and 0.38, but here the even digit lies above, so together with
  // 0.125 it tells ties-to-even from always rounding down.
  EXPECT_EQ(fixed(0.375, 2), "0.38");
  EXPECT_EQ(fixed(1.0, 0), "1");
  EXPECT_EQ(signed_fixed(0.0, 2), "+0.00");
  EXPECT_EQ(signed_fixed(-1.255, 2), "-1.25");
  EXPECT_EQ(percent(0.0525, 1), "5.2%");
  EXPECT_EQ(signed_percent(0.012, 2), "+1.20%");
}

TEST(NumberText, FixedWritesWhatPrintfWrites) {
  // Special values, ties, the ends of the range, and seeded values of every magnitude and of
  // price-like sizes, at the precisions in use and past the fast path's limit.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> values = {0.0, -0.0, inf, -inf, nan, -nan, 2.675, 0.125, -0.005, 0.5,
                                1.5, 2.5, 1e22, 1e23, 5e-324, std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(), 123456.785, 9.995};
  Rng rng(42);
  for (int k = 0; k < 3000; ++k) {
    uint64_t bits = rng.next();
    double any = 0;
    // Copying raw bits reaches every kind of double, including subnormals, infinities and NaNs,
    // which scaling a uniform number would hardly ever give.
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
    values.push_back((rng.uniform() - 0.3) * std::pow(10.0, static_cast<int>(rng.next() % 12)));
    // Halfway between two texts at 2 and 6 decimals, and the doubles either side of it.
    const double m = static_cast<double>(rng.next() % 100000000) + 0.5;
    // With m = 267.5, m / 100 is 2.675, between 2.67 and 2.68, and m / 1e6 is 0.0002675, between
    // 0.000267 and 0.000268. Few such quotients are exact in binary, so the neighbouring doubles
    // catch a rounding that trusts the decimal look of the value.
    for (double half : {m / 100, m / 1e6, -m / 100})
      for (double near : {half, std::nextafter(half, 0.0), std::nextafter(half, 1e300)})
        values.push_back(near);
  }
  // From 2^52 on a double has no fraction bits. 4503599627370495.5 is 2^52 - 0.5, the last double
  // with a half, and 0x1p52 / 100 comes to that border once scaled by 100 for two decimals.
  for (double big : {0x1p52 / 100, 0x1p51 / 100 + 0.005, 4503599627370495.5, 0x1p52 - 1})
    for (double near : {big, std::nextafter(big, 0.0), std::nextafter(big, 1e300)})
      values.push_back(near);
  // A negative precision counts as left out in printf, so d = -1 must give six decimals: 0.5
  // becomes "0.500000".
  for (double v : values)
    for (int d : {-1, 0, 1, 2, 3, 6, 8, 9, 10, 17, 100, 101}) {
      // The largest double has 309 digits before the point, so with 100 decimals it needs 410
      // characters. snprintf keeps the first 399 and the terminator, and fixed must cut at the
      // same place.
      char want[400];  // the texts have always been cut to fit this
      std::snprintf(want, sizeof want, "%.*f", d, v);
      // Comparing texts rather than numbers lets NaN and -0.0 be checked like other values.
      ASSERT_EQ(fixed(v, d), want) << v << " " << d;
      std::snprintf(want, sizeof want, "%+.*f", d, v);
      ASSERT_EQ(signed_fixed(v, d), want) << v << " " << d;
    }
}

TEST(NumberText, TrimmedAndGroupedForms) {
  EXPECT_EQ(short_percent(0.031), "3.1%");
  EXPECT_EQ(short_percent(0.18), "18%");
  EXPECT_EQ(short_percent(0.01), "1%");
  EXPECT_EQ(short_percent(0.0125), "1.2%");
  EXPECT_EQ(grouped(1234.5, 2), "1,234.50");
  EXPECT_EQ(grouped(1234567.0, 0), "1,234,567");
  // The minus sign must not count as a digit, or -999 would get a comma.
  EXPECT_EQ(grouped(-999.0, 2), "-999.00");
  EXPECT_EQ(grouped(-1000.0, 2), "-1,000.00");
}

TEST(NumberText, RoundToWorksOnTheBinaryValue) {
  struct Case {
    double v;
    int decimals;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},   // 2.67499999... in binary
      {0.125, 2, 0.12},   // exact tie goes to even
      {0.375, 2, 0.38},   {0.0175, 3, 0.018}, {0.0525, 3, 0.052},
      {2.5 * 0.021, 3, 0.053},  // 0.052500000000000005
      {14 * 0.05, 10, 0.7},  // 0.7000000000000001 on the step grid
      {6 * 0.0025, 10, 0.015}, {1234.567, 2, 1234.57}, {-0.001, 2, -0.0},
      {0.19047619047619047, 2, 0.19}, {31.5, 6, 31.5},  {1e300, 10, 1e300},
  };
  // The comparison is exact, so a result one step away from the double that the literal reads to
  // fails.
  for (const auto& c : cases) EXPECT_EQ(round_to(c.v, c.decimals), c.want) << c.v;
  // -0.0 == 0.0 holds, so the table cannot see a lost sign; signbit can.
  EXPECT_TRUE(std::signbit(round_to(-0.001, 2)));
  EXPECT_TRUE(std::isinf(round_to(std::numeric_limits<double>::infinity(), 2)));
  EXPECT_TRUE(std::isnan(round_to(std::numeric_limits<double>::quiet_NaN(), 2)));
}

TEST(NumberText, ParseDoubleIsStrict) {
  EXPECT_EQ(parse_double("1.5"), 1.5);
  EXPECT_EQ(parse_double("+2"), 2.0);
  EXPECT_EQ(parse_double("-1e-3"), -0.001);
  // Several of these are texts strtod would take at least in part: it skips leading blanks, stops
  // at trailing text, and knows hex, "nan" and "inf". 1e400 is well formed but too large for a
  // double.
  for (const char* bad : {"", " 1", "1 ", "1x", "nan", "inf", "1e400", "0x10", "--1"})
    EXPECT_FALSE(parse_double(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qm::text
