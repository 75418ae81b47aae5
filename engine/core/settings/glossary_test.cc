/*
 * Checks that the glossary is complete and ordered, that its fee figures stay as quoted, and that
 * settings rows and glossary agree. The last test covers the displayed setting groups against the
 * schema they are cut from.
 */
#include "engine/core/settings/glossary.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/settings/schema.h"

namespace qm::settings {
namespace {

TEST(Glossary, TermsInOrderAndEveryRowPointsIntoIt) {
  const Json g = glossary_json();
  ASSERT_EQ(g.size(), 23u);
  EXPECT_EQ(g.begin().key(), "candle");
  // First and last key together show that table order is kept, as neither place fits an
  // alphabetical order.
  EXPECT_EQ((--g.end()).key(), "post_only");
  EXPECT_EQ(g["momentum"], Json({{"title", "Momentum (ADX)"}, {"text", glossary_term("momentum")->text}}));
  for (const auto& term : GLOSSARY) {
    std::string text(term.text);
    EXPECT_EQ(text.back(), '.') << term.key;
    EXPECT_FALSE(term.title.empty());
  }
  // A settings row may name several terms, and a misspelt or removed key is reported with the row
  // it came from.
  for (const Json& row : SCHEMA())
    for (const Json& key : row["terms"])
      EXPECT_NE(glossary_term(key.get<std::string>()), nullptr) << row["key"] << " -> " << key;
  EXPECT_EQ(glossary_term("nope"), nullptr);
}

TEST(Glossary, FeeTermsQuoteTheStartingTier) {
  const std::string fees(glossary_term("maker_taker")->text);
  EXPECT_NE(fees.find("0.40%"), std::string::npos);
  EXPECT_NE(fees.find("0.80%"), std::string::npos);
  EXPECT_NE(std::string(glossary_term("break_even")->text).find("1.6%"), std::string::npos);
  EXPECT_NE(std::string(glossary_term("candle")->text).find("six decisions a day"), std::string::npos);
}

TEST(UiGroups, EightDisplayedGroupsOfWholeRows) {
  const Json& g = ui_groups();
  ASSERT_EQ(g.size(), 8u);
  size_t i = 0, rows = 0;
  for (auto it = g.begin(); it != g.end(); ++it, ++i) {
    EXPECT_EQ(it.key(), GROUPS[i]);
    for (const Json& row : it.value()) {
      EXPECT_EQ(row["group"], it.key());
      // The counter runs on across groups, so this also demands that each group's rows stand
      // together in the schema and that the displayed rows come first.
      EXPECT_EQ(row, SCHEMA()[rows++]);  // whole rows, in schema order
    }
  }
  EXPECT_EQ(rows, 77u);  // the sliders and quick_base are not displayed
  const Json& market = g["market"];
  ASSERT_EQ(market.size(), 3u);
  EXPECT_EQ(market[0]["key"], "pairs");
  EXPECT_EQ(market[1]["key"], "market_mode");
  EXPECT_EQ(market[2]["key"], "timeframe");
}

}  // namespace
}  // namespace qm::settings
