/*
 * Pins how an override is split and read, which items are refused, and the exact wording of the
 * warning for an unknown key.
 */
#include "engine/core/settings/set_item.h"

#include <gtest/gtest.h>

#include "engine/core/errors.h"

namespace qm::settings {
namespace {

TEST(SetItem, ValuesReadAsJsonOrText) {
  struct Case {
    const char* item;
    const char* key;
    Json value;
  };
  const Case cases[] = {
      {"max_positions=5", "max_positions", 5},
      {"order_type=limit", "order_type", "limit"},
      {"pairs=[\"BTC/USD\"]", "pairs", Json::array({"BTC/USD"})},
      {"trail_enabled=true", "trail_enabled", true},
      {"tp_pct=-0.5", "tp_pct", -0.5},
      {"quick_base={}", "quick_base", Json::object()},
      {"a=b=c", "a", "b=c"},  // split at the first "="
      {"=x", "", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    auto [key, value] = parse_set_item(c.item);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

TEST(SetItem, RefusesAMissingEqualsSignAndBadJson) {
  // "trend" and "falsey" begin like JSON words and so reach the parser, which rejects them; "1h"
  // fails after its digit. The value .05 takes the same path, and JSON requires a digit before the
  // point.
  for (const char* item : {"max_positions", "entry_engine=trend", "timeframe=1h", "x=",
                           "pairs=[BTC/USD]", "flag=falsey",
                           "tp_pct=.05"})
    EXPECT_THROW(parse_set_item(item), ValueError) << item;
}

TEST(SetItem, AnUnknownKeyIsWarnedOfWithTheNearestKnownOne) {
  EXPECT_EQ(unknown_key_warning("live_budget_usd"), std::nullopt);
  // One replaced letter, j for g, gives a distance of 1.
  EXPECT_EQ(unknown_key_warning("live_budjet_usd"),
            "warning: --set live_budjet_usd: no setting has this key (nearest: live_budget_usd); it is kept "
            "but means nothing to the bot");
  // Inserting the underscore is a single edit.
  EXPECT_NE(unknown_key_warning("emafast")->find("(nearest: ema_fast)"), std::string::npos);
}

}  // namespace
}  // namespace qm::settings
