// When a setting counts on a settings record besides its schema row's entry engines: the
// settings page shows its control only then, and Quick adjust moves it only then. The page's
// copy of the table is generated from it (quillmoor-page-words), so the two never differ.
#pragma once

#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace qm::settings {

// One test on a member of the record; an absent member is null.
enum class ShowTest {
  kIs,         // the member is the text `value`
  kIsNot,      // the member is anything but the text `value`
  kOn,         // the member is true
  kAboveZero,  // the member is a number above 0
  kLive,       // the record is the live bot's (no member)
};

struct ShowCondition {
  ShowTest test;
  std::string_view member{};
  std::string_view value{};
};

// The settings of one rule, shown when every condition of at least one alternative holds.
struct ShowRule {
  std::vector<std::string_view> settings;
  std::vector<std::vector<ShowCondition>> any_of;
};

// Every rule in the settings page's order; a setting is under at most one. A setting under
// none always shows. Built once; read from any thread.
const std::vector<ShowRule>& SHOW_RULES();

// The name of a test as the page's copy writes it ("is", "is_not", "on", "above_zero", "live").
std::string_view show_test_name(ShowTest test);

// Whether `key` shows on `cfg` by its rule (its entry engines are not looked at); `live`
// when the record is the live bot's. True for a key under no rule.
bool setting_shown(std::string_view key, const Json& cfg, bool live);

}  // namespace qm::settings
