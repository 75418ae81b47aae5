#include "engine/core/market.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace qm {
namespace {

TEST(Market, TablesAndTimeTexts) {
  EXPECT_EQ(timeframe_minutes("4h"), 240);
  EXPECT_FALSE(timeframe_minutes("2h").has_value());
  EXPECT_TRUE(is_pair("DOT/USD"));
  EXPECT_FALSE(is_pair("BTC/EUR"));
  EXPECT_EQ(utc_minute_text(0), "1970-01-01 00:00");
  EXPECT_EQ(utc_minute_text(1'700'000'000), "2023-11-14 22:13");
  EXPECT_EQ(utc_second_text(1'700'000'000), "2023-11-14 22:13:20");
}

// The C library's text of a time, as the time texts were first written.
std::string libc_text(int64_t t, bool seconds) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  if (seconds)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

TEST(Market, TimeTextsMatchTheCLibraryEverywhere) {
  // Century and leap-day edges, the ends of four-digit years and just past them, and times
  // before 1970; then a sweep over years 0 to 9999 with an odd step.
  std::vector<int64_t> times = {0, -1, 59, 60, 86399, 86400, -86400, -86401,
                                951'782'400,       // 2000-02-29
                                -2'203'891'200,    // 1900-03-01
                                4'107'542'400,     // 2100-03-01
                                -62'167'219'200,   // 0000-01-01
                                -62'167'219'201,   // a second before
                                253'402'300'799,   // 9999-12-31 23:59:59
                                253'402'300'800};  // 10000-01-01
  for (int64_t t = -62'167'219'200; t < 253'402'300'800; t += 3'155'693)
    times.push_back(t);
  for (int64_t t : times) {
    EXPECT_EQ(utc_minute_text(t), libc_text(t, false)) << t;
    EXPECT_EQ(utc_second_text(t), libc_text(t, true)) << t;
  }
  std::string line = "x";
  append_utc_minute_text(line, 1'700'000'000);
  EXPECT_EQ(line, "x2023-11-14 22:13");
}

TEST(Market, FloorDivRoundsDown) {
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(-8, 2), -4);
  EXPECT_EQ(floor_div(0, 5), 0);
}

}  // namespace
}  // namespace qm
