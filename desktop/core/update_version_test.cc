/*
 * Checks which texts parse_version accepts, and that parsed versions order by number and not by
 * spelling.
 */
#include "desktop/core/update_version.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

TEST(UpdateVersion, ReadsOnlyThreeWholeNumbers) {
  EXPECT_EQ(parse_version("0.1.0"), (Version{0, 1, 0}));
  EXPECT_EQ(parse_version("12.0.999999999"), (Version{12, 0, 999999999}));
  // Among these, "01.2.3" fails on its leading zero, "1..3" on an empty part and "1.2.1234567890"
  // on ten digits.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", " 1.2.3", "1.2.3 ", "01.2.3", "1..3",
                          "1.2.-3", "1.2.+3", "1.2.1234567890", "1,2,3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateVersion, ComparesNumericallyPartByPart) {
  // As plain text "0.1.10" would sort before "0.1.9".
  EXPECT_LT(*parse_version("0.1.9"), *parse_version("0.1.10"));
  EXPECT_LT(*parse_version("0.9.9"), *parse_version("1.0.0"));
  EXPECT_LT(*parse_version("1.2.3"), *parse_version("1.3.0"));
  EXPECT_EQ(*parse_version("2.0.0"), *parse_version("2.0.0"));
  EXPECT_EQ(parse_version("10.20.30")->text(), "10.20.30");
}

}  // namespace
}  // namespace qm::desktop
