#include "engine/core/market.h"

#include <gtest/gtest.h>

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

TEST(Market, FloorDivRoundsDown) {
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(-8, 2), -4);
  EXPECT_EQ(floor_div(0, 5), 0);
}

}  // namespace
}  // namespace qm
