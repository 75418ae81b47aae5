// The show rules: each test on and off (absent members and values of the wrong type
// included), alternatives, the live bot, and a table that names only real settings.
#include "engine/core/settings/show_rules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/core/settings/schema.h"

namespace qm::settings {
namespace {

// A record here holds just the members that matter to its case. The wrong types are deliberate:
// trail_enabled as 1 or "yes" hides the trailing settings because only the boolean true counts,
// while trend_filter as 0 still shows the length because a number is not the text "off".
TEST(ShowRules, EachTestOnAndOff) {
  struct Case {
    const char* key;
    Json cfg;
    bool live, want;
  } cases[] = {
      {"sl_pct", {{"sl_mode", "fixed"}}, false, true},
      {"sl_pct", {{"sl_mode", "atr"}}, false, false},
      {"sl_pct", {{"sl_mode", "atr"}, {"entry_engine", "dca"}}, false, true},
      {"sl_pct", {{"entry_engine", "dca"}}, false, true},  // no stop mode is not "off"
      {"sl_pct", {{"sl_mode", "off"}, {"entry_engine", "dca"}}, false, false},
      {"sl_atr_len", {{"sl_mode", "atr"}}, false, true},
      {"sl_atr_mult", Json::object(), false, false},
      {"trail_pct", {{"trail_enabled", true}}, false, true},
      {"trail_pct", {{"trail_enabled", 1}}, false, false},
      {"trail_arm_pct", {{"trail_enabled", "yes"}}, false, false},
      {"time_exit_min_profit_pct", {{"time_exit_hours", 48}}, false, true},
      {"time_exit_min_profit_pct", {{"time_exit_hours", 0}}, false, false},
      {"time_exit_min_profit_pct", {{"time_exit_hours", "48"}}, false, false},
      {"trend_filter_len", {{"trend_filter", "off"}}, false, false},
      {"trend_filter_len", {{"trend_filter", 0}}, false, true},
      {"position_pct", {{"sizing_mode", "risk"}, {"sl_mode", "off"}}, false, true},
      {"position_pct", {{"sizing_mode", "risk"}, {"sl_mode", "atr"}}, false, false},
      {"live_budget_usd", Json::object(), false, false},
      {"live_budget_usd", Json::object(), true, true},
      {"exit_on_opposite_signal", {{"entry_engine", "rules"}}, false, false},
      {"exit_on_opposite_signal", Json::object(), false, true},
      {"ema_fast", Json::object(), false, true},
      {"not_a_setting", Json::object(), false, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(setting_shown(c.key, c.cfg, c.live), c.want) << c.key << " " << c.cfg.dump();
}

// Catches a misspelt key in the rule table, which nothing at run time reports: the real setting
// would fall under no rule and always show.
TEST(ShowRules, NameRealSettingsEachUnderOneRule) {
  // Views are enough here, since they point at the text of the static rule table.
  std::set<std::string_view> ruled;
  for (const ShowRule& rule : SHOW_RULES()) {
    // With no alternatives, any_of gives false and the rule would hide its settings on every
    // record.
    EXPECT_FALSE(rule.any_of.empty());
    for (std::string_view key : rule.settings) {
      EXPECT_TRUE(schema_row(key)) << key;
      EXPECT_TRUE(ruled.insert(key).second) << "twice: " << key;
    }
    for (const auto& all : rule.any_of)
      for (const ShowCondition& c : all) {
        // kLive reads no member and the other tests need one. holds() takes an empty member as
        // absent, so a kIsNot condition without a member would always pass.
        EXPECT_EQ(c.test == ShowTest::kLive, c.member.empty()) << show_test_name(c.test);
        if (!c.member.empty()) {
          EXPECT_TRUE(schema_row(c.member)) << c.member;
        }
      }
  }
}

}  // namespace
}  // namespace qm::settings
