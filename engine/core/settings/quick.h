// Quick adjust: five coarse sliders of five notches, each owning a fixed list of settings
// that it rescales by a factor per notch from the value the setting had as the setup was
// designed (the middle notch). The record keeps those design values in `quick_base`.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace qm::settings {

// Slider positions; 0 is the setup as designed.
inline constexpr std::array<int, 5> QUICK_NOTCHES = {-2, -1, 0, 1, 2};

// One setting a slider owns: at position p its value is base × factor^p, or with from1
// 1 + (base − 1) × factor^p (the factor works on the distance above 1).
struct QuickTarget {
  std::string key;
  double factor;
  bool from1;
};

// A slider (QUICK): its key, its record from QUICK_SLIDERS() (label, left, right, notches,
// help, why, targets) and its targets in order.
struct QuickSlider {
  std::string key;
  const Json* record;
  std::vector<QuickTarget> targets;
};

// The five sliders, left to right on the card. Built once from QUICK_SLIDERS().
const std::vector<QuickSlider>& QUICK();

// The slider of a key, or nullptr (QUICK_BY_KEY).
const QuickSlider* quick_slider(std::string_view key);

// The owner of one target setting: its slider (and index in QUICK) and the target.
struct QuickOwner {
  const QuickSlider* slider;
  size_t slider_index;
  const QuickTarget* target;
};

// The 30 target settings with their owners, in slider order then target order: the order
// in which quick_apply visits settings (_QUICK_OWNER).
const std::vector<QuickOwner>& QUICK_OWNER();

// The owner of a target setting, or nullptr when no slider owns the key.
const QuickOwner* quick_owner(std::string_view setting_key);

// What quick_apply gives: the new record and the settings a slider move pushed against
// their minimum or maximum (sorted, each once).
struct QuickResult {
  Json cfg;
  std::vector<std::string> capped;
};

// Sets slider positions (slider key -> notch; null or empty moves nothing) on a copy of
// `cfg` and rescales every live target setting from its design value; `cfg` itself is not
// changed. Works on records that were never validated: target settings that are not
// numbers are left alone, an absent or null slider counts as 0 and an absent or null
// quick_base as no memory. Throws ValueError with
//   "unknown quick slider '<key>'" for a key that is no slider,
//   "<slider key> must be a whole number from -2 to 2" for a position that is not one
//     (true, false, 1.0 and texts included),
// and also refuses a record that is not an object, a quick_base that is not an object, a
// slider value in the record that is not a number from -2 to 2 once its fraction is dropped,
// and positions that are not an object.
QuickResult quick_apply(const Json& cfg, const Json& positions = Json());

// The record with every slider at 0: the setup as designed (the description member and
// setting `quick_base`). Same refusals as quick_apply.
Json quick_design(const Json& cfg);

// The slider description served with the settings: {sliders, notches, text}, each slider
// record without its targets and with `keys` (the target settings in order) appended.
const Json& quick_description();

// --- The steps of quick_apply, for tests and the settings page's rules ---

// A raw value fitted to a setting's schema row: int rows rounded half to even with a floor
// of max(1, min); stepped rows to the step (then to 10 decimals) with a floor of
// max(step, min); other rows to 2 decimals with a floor of 0.01. The floor applies only
// when `was` is above 0; then the row's maximum and minimum cap the value (capped true).
// Int rows give whole numbers. The key must be a setting.
struct QuickFit {
  Json value;
  bool capped;
};
QuickFit _quick_fit(std::string_view key, double raw, double was);

// Partner order, in place: ema_fast is kept under ema_slow (at least 5) and donchian_exit
// at most donchian_entry; only where both members of a pair are numbers.
void _quick_order(Json& values);

// Whether a target setting matters on this record: its schema row's entry engines, then its
// rule in SHOW_RULES (show_rules.h), the rule by which the settings page shows the control.
bool _quick_relevant(std::string_view key, const Json& cfg);

}  // namespace qm::settings
