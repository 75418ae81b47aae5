/*
 * Pins the exact text that dump(), value_text() and py_text() produce, and the limits within which
 * whole_number() answers.
 */
#include "common/text/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::text {
namespace {

TEST(JsonText, WholeStaysWholeFractionKeepsPointNonFiniteIsNull) {
  Json v = Json::object();
  v["a"] = 5;
  v["b"] = 1.0;
  v["c"] = 1e-05;
  // Json stores the infinity as a float; it becomes null only when dump() writes it.
  v["d"] = std::numeric_limits<double>::infinity();
  v["e"] = Json::array({"x", true, nullptr});
  v["z"] = Json::object();
  EXPECT_EQ(dump(v), R"({"a":5,"b":1.0,"c":1e-05,"d":null,"e":["x",true,null],"z":{}})");
  // The closing brackets step back one level each: 2 blanks, then none.
  EXPECT_EQ(dump(Json::parse(R"({"k":[1,2]})"), 2), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(dump(Json("—")), "\"—\"");
  EXPECT_EQ(dump(Json("—"), -1, true), "\"\\u2014\"");
}

TEST(JsonText, MessageForms) {
  EXPECT_EQ(value_text(Json(5)), "5");
  EXPECT_EQ(value_text(Json(1.0)), "1.0");
  EXPECT_EQ(value_text(Json("2h")), "2h");
  EXPECT_EQ(py_text(Json::array({"15m", "1h"})), "['15m', '1h']");
  EXPECT_EQ(py_text(Json(true)), "True");
  EXPECT_EQ(py_text(Json(nullptr)), "None");
  EXPECT_FALSE(is_number(Json(true)));
  EXPECT_EQ(number(Json(3)), 3.0);
  EXPECT_FALSE(number(Json("3")).has_value());
}

// Both ends of int64 must come through exactly, which a detour over double would spoil at the
// upper end.
TEST(JsonText, WholeNumberRefusesWhatInt64CannotHold) {
  EXPECT_EQ(whole_number(parse("9223372036854775807")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(whole_number(parse("-9223372036854775808")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(whole_number(parse("7.0")), 7);
  // The first is INT64_MAX + 1 and the second UINT64_MAX, both parsed as unsigned; 1e19 is a float
  // out of range.
  for (const char* bad : {"9223372036854775808", "18446744073709551615", "1e19", "7.5", "true", "\"7\""})
    EXPECT_FALSE(whole_number(parse(bad)).has_value()) << bad;
}

}  // namespace
}  // namespace qm::text
