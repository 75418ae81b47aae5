/*
 * Tests the quick sliders: the tables tying sliders to settings, the helpers that round and order
 * values, and the move from one record to the next. Tests of the move start from defaults(), alter
 * members through with(), move sliders through moved() or quick_apply(), and compare the result
 * with literal values. Many rest on one rule: a moved setting is worked out from its middle-notch
 * value kept in quick_base, so returning to 0, or calling quick_design(), must give the starting
 * record again. Records are often compared as dumps, because == counts 14 and 14.0 as equal.
 */
#include "engine/core/settings/quick.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/errors.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/schema.h"

namespace qm::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// `cfg` is taken by value, so the caller's record stays as it was. A nested value such as
// quick_base is replaced whole, not merged member by member.
Json with(Json cfg, const Json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) cfg[it.key()] = it.value();
  return cfg;
}

// Applies positions and returns the new record.
Json moved(const Json& cfg, const Json& positions) { return quick_apply(cfg, positions).cfg; }

// An accepted move gives "", so a case that expects a message fails on the comparison. Only
// ValueError is caught; an exception of another type leaves the helper and fails the test.
std::string refusal(const Json& cfg, const Json& positions) {
  try {
    quick_apply(cfg, positions);
    return "";
  } catch (const ValueError& e) {
    return e.what();
  }
}

// The members of `after` that differ from `before` (numbers by value).
Json changes(const Json& before, const Json& after) {
  // The loop below walks `after`, so a member that only `before` holds does not show up in the
  // result.
  Json out = Json::object();
  for (auto it = after.begin(); it != after.end(); ++it)
    if (!before.contains(it.key()) || before[it.key()] != it.value()) out[it.key()] = it.value();
  return out;
}

TEST(QuickTables, OwnersInSliderThenTargetOrder) {
  ASSERT_EQ(QUICK().size(), 5u);
  EXPECT_EQ(QUICK()[0].key, "quick_size");
  EXPECT_EQ(quick_slider("quick_brakes"), &QUICK()[4]);
  EXPECT_EQ(quick_slider("quick_speed"), nullptr);
  ASSERT_EQ(QUICK_OWNER().size(), 30u);
  // Comparing addresses, not contents, proves that the index, the slider pointer and the lookup by
  // key all lead to the same table entries and not to equal copies.
  for (const QuickOwner& o : QUICK_OWNER()) {
    EXPECT_EQ(&QUICK()[o.slider_index], o.slider);
    EXPECT_EQ(quick_owner(o.target->key), &o);
  }
  EXPECT_EQ(QUICK_OWNER().front().target->key, "risk_per_trade_pct");
  EXPECT_EQ(QUICK_OWNER().back().target->key, "consecutive_loss_pause");
  // With from1 the factor scales only the part above 1. From 1.5, two notches up give 1 + 0.5 /
  // 1.35² = 1.274, stored as 1.3; two notches down give 1 + 0.5 × 1.35² = 1.911, stored as 1.9.
  const QuickOwner* vol = quick_owner("volume_mult");
  ASSERT_NE(vol, nullptr);
  EXPECT_EQ(vol->slider->key, "quick_picky");
  EXPECT_TRUE(vol->target->from1);
  EXPECT_DOUBLE_EQ(vol->target->factor, 1 / 1.35);
  EXPECT_EQ(quick_owner("sl_mode"), nullptr);
}

TEST(QuickTables, DescriptionDropsTargetsAndListsKeys) {
  const Json& d = quick_description();
  ASSERT_EQ(d["sliders"].size(), 5u);
  const Json& size = d["sliders"][0];
  // The names are gathered in iteration order and matched in order, so moving a field in the
  // description breaks this test as surely as dropping one.
  std::vector<std::string> fields;
  for (auto it = size.begin(); it != size.end(); ++it) fields.push_back(it.key());
  EXPECT_THAT(fields, ElementsAre("key", "label", "left", "right", "notches", "help", "why", "keys"));
  EXPECT_EQ(size["keys"], Json({"risk_per_trade_pct", "position_pct", "position_usd",
                                "max_exposure_pct", "dca_base_pct", "dca_safety_pct",
                                "grid_capital_usd"}));
  // Index 2 is the middle of the five notches, position 0, where the settings keep their designed
  // values.
  EXPECT_EQ(size["notches"][2], "As the setup was designed");
  EXPECT_EQ(d["notches"], Json({-2, -1, 0, 1, 2}));
  EXPECT_EQ(d["text"]["title"], "Quick adjust");
  EXPECT_EQ(text::dump(d["text"]), text::dump(QUICK_TEXT()));
}

// `raw` is the scaled value before rounding and `was` the value it started from. `was` matters
// near zero: 0.004 is 0.4 of a 0.01 step and may round to 0 because the limit was 0 already.
// `capped` marks only a value cut at the row's maximum; one raised to its floor is not flagged.
TEST(QuickFit, RoundsToTheRowAndFloorsAndCaps) {
  struct Case {
    const char* key;
    double raw, was;
    Json value;
    bool capped;
  } cases[] = {
      {"risk_per_trade_pct", 0.014, 0.01, 0.015, false},    // 5.6 steps -> 6
      {"max_exposure_pct", 0.72, 0.6, 0.7, false},          // 14.4 steps -> 14, not 0.70000000000000001
      {"max_exposure_pct", 1.296, 0.9, 1.0, true},          // over the maximum
      {"cooldown_after_loss_min", 26.666666666666664, 60, 27, false},  // int rows ignore the step
      {"ema_fast", 2.5, 12, 5, false},                       // half to even gives 2, then floor 5
      {"consecutive_loss_pause", 0.4, 1, 1, false},         // floor 1, not a cap
      {"daily_loss_limit_pct", 0.0055, 0.01, 0.01, false},  // floor is the step
      {"daily_loss_limit_pct", 0.0055, 0.0, 0.01, false},   // 0.55 steps -> 1 step
      {"daily_loss_limit_pct", 0.004, 0.0, 0.0, false},     // was 0: no floor
      {"position_usd", 140.005, 100, 140.0, false},          // no step: 2 decimals (binary 140.00499..)
      {"position_usd", 0.001, 100, 0.01, false},             // floor 0.01
      {"position_usd", -3.0, 0, -3.0, false},                // usd rows have no bounds
      {"volume_mult", 1.2962962962962963, 1.5, 1.3, false},
  };
  for (const auto& c : cases) {
    QuickFit f = _quick_fit(c.key, c.raw, c.was);
    // The dumps compare the stored form, so a whole-number row must give 27 and not 27.0, and 0.7
    // must come out without a binary tail.
    EXPECT_EQ(text::dump(f.value), text::dump(c.value)) << c.key << " " << c.raw;
    EXPECT_EQ(f.capped, c.capped) << c.key << " " << c.raw;
  }
  EXPECT_TRUE(_quick_fit("ema_slow", 26, 26).value.is_number_integer());
  EXPECT_TRUE(_quick_fit("sl_atr_mult", 3.0, 2.5).value.is_number_float());
  EXPECT_THROW(_quick_fit("no_such_setting", 1, 1), ValueError);
}

// The two pairs follow different rules, the same ones validate() applies: ema_fast must stay
// strictly below ema_slow, so 30 against 26 becomes 25, while donchian_exit may equal
// donchian_entry, so 16 against 14 becomes 14. In both pairs it is the first-named partner that
// gives way.
TEST(QuickOrder, KeepsPartnersInOrderWhereBothAreNumbers) {
  Json v = {{"ema_fast", 30}, {"ema_slow", 26}, {"donchian_exit", 16}, {"donchian_entry", 14}};
  _quick_order(v);
  EXPECT_EQ(v, Json({{"ema_fast", 25}, {"ema_slow", 26}, {"donchian_exit", 14}, {"donchian_entry", 14}}));
  // One below ema_slow would be 4, but ema_fast has a floor of 5, so it stops there, level with
  // its partner.
  Json low = {{"ema_fast", 9}, {"ema_slow", 5}};
  _quick_order(low);
  EXPECT_EQ(low["ema_fast"], 5);
  // The slow average is text and the entry is absent, so neither pair can be compared and both
  // remaining numbers stay put.
  Json text = {{"ema_fast", 30}, {"ema_slow", "26"}, {"donchian_exit", 16}};
  _quick_order(text);
  EXPECT_EQ(text["ema_fast"], 30);
  EXPECT_EQ(text["donchian_exit"], 16);
}

// A slider moves only the settings that the record's engine and modes use, and these cases fix
// which ones those are. The stop mode also steers sizing: with sl_mode "off", position_pct becomes
// live in place of risk sizing. Switches must be real booleans, so trail_enabled set to 1 does not
// count as on, and an engine that is not text makes ema_fast irrelevant.
TEST(QuickRelevant, FollowsEngineStopSizingAndSwitches) {
  Json d = defaults();  // trend, atr stop, risk sizing, no trailing
  struct Case {
    Json changes;
    const char* key;
    bool want;
  } cases[] = {
      {Json::object(), "sl_atr_mult", true},
      {Json::object(), "sl_pct", false},
      {{{"sl_mode", "fixed"}}, "sl_pct", true},
      {{{"entry_engine", "dca"}}, "sl_pct", true},
      {{{"entry_engine", "dca"}, {"sl_mode", "off"}}, "sl_pct", false},
      {Json::object(), "risk_per_trade_pct", true},
      {Json::object(), "position_pct", false},
      {{{"sl_mode", "off"}}, "position_pct", true},
      {{{"sizing_mode", "fixed_pct"}}, "position_pct", true},
      {{{"sizing_mode", "fixed_usd"}}, "position_usd", true},
      {Json::object(), "trail_pct", false},
      {{{"trail_enabled", true}}, "trail_arm_pct", true},
      {{{"trail_enabled", 1}}, "trail_arm_pct", false},
      {Json::object(), "adx_min", true},
      {{{"require_adx", false}}, "adx_min", false},
      {Json::object(), "volume_mult", false},  // breakout only
      {{{"entry_engine", "breakout"}}, "volume_mult", true},
      {{{"entry_engine", "breakout"}, {"volume_confirm", false}}, "volume_mult", false},
      {Json::object(), "grid_levels", false},
      {{{"entry_engine", "grid"}}, "grid_levels", true},
      {Json::object(), "max_exposure_pct", true},
      {{{"entry_engine", 7}}, "ema_fast", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_quick_relevant(c.key, with(d, c.changes)), c.want) << c.key << " " << c.changes.dump();
}

TEST(QuickApply, TradeSizeStepsOnTheDefaults) {
  const Json d = defaults();
  QuickResult r = quick_apply(d, {{"quick_size", 1}});
  EXPECT_THAT(r.capped, IsEmpty());
  EXPECT_EQ(changes(d, r.cfg),
            Json({{"risk_per_trade_pct", 0.015}, {"max_exposure_pct", 0.7}, {"quick_size", 1},
                  {"quick_base", {{"risk_per_trade_pct", 0.01}, {"max_exposure_pct", 0.6}}}}));
  // quick_base holds the values from before the move, and only for the settings that moved.
  EXPECT_EQ(text::dump(r.cfg["quick_base"]), R"({"risk_per_trade_pct":0.01,"max_exposure_pct":0.6})");
  struct Case {
    int pos;
    double risk, exposure;
  } cases[] = {{2, 0.02, 0.85}, {-1, 0.0075, 0.5}, {-2, 0.005, 0.4}};
  for (const auto& c : cases) {
    Json cfg = moved(d, {{"quick_size", c.pos}});
    EXPECT_EQ(cfg["risk_per_trade_pct"], c.risk) << c.pos;
    EXPECT_EQ(cfg["max_exposure_pct"], c.exposure) << c.pos;
    EXPECT_EQ(cfg["position_pct"], d["position_pct"]);
    EXPECT_EQ(cfg["position_usd"], d["position_usd"]);
    EXPECT_EQ(cfg["dca_base_pct"], d["dca_base_pct"]);
    EXPECT_EQ(cfg["grid_capital_usd"], d["grid_capital_usd"]);
    // Back to the middle from any position gives the defaults exactly.
    EXPECT_EQ(text::dump(moved(cfg, {{"quick_size", 0}})), text::dump(d)) << c.pos;
    // And so does walking there one notch at a time.
    Json walk = cfg;
    // Steps one notch towards 0 from either side, for example -2, -1, 0. Each move works on the
    // record the last one returned, so a rounding error that built up along the way would show in
    // the final dump.
    for (int p = c.pos; p != 0;) {
      p += p > 0 ? -1 : 1;
      walk = moved(walk, {{"quick_size", p}});
    }
    EXPECT_EQ(text::dump(walk), text::dump(d)) << c.pos;
  }
}

// A cap loses information that only quick_base can bring back: 0.9 × 1.44 = 1.296 is cut to 1.0,
// and dividing 1.0 by 1.44 would give about 0.7, not the 0.9 the record started with.
TEST(QuickApply, CapsAreReportedAndUndone) {
  const Json start = with(defaults(), {{"max_exposure_pct", 0.9}});
  QuickResult r = quick_apply(start, {{"quick_size", 2}});
  EXPECT_EQ(r.cfg["max_exposure_pct"], 1.0);
  EXPECT_THAT(r.capped, ElementsAre("max_exposure_pct"));
  EXPECT_EQ(text::dump(quick_design(r.cfg)), text::dump(start));
  // A capped setting whose slider does not move this time is not reported again.
  EXPECT_THAT(quick_apply(r.cfg, {{"quick_picky", 1}}).capped, IsEmpty());
  EXPECT_EQ(moved(r.cfg, {{"quick_picky", 1}})["max_exposure_pct"], 1.0);
}

// Each case moves one slider to an end notch and lists all that may change. For ema_fast, 12 ×
// 1.2² = 17.28 gives 17 at -2, and 12 / 1.2² = 8.33 gives 8 at 2. Since dumps are compared, the
// wanted members must stand in the record's own order.
TEST(QuickApply, PickyStopProfitAndBrakesOnTheDefaults) {
  const Json d = defaults();
  struct Case {
    Json positions;
    Json want;  // every member that changes besides the slider and quick_base
  } cases[] = {
      {{{"quick_picky", -2}},
       {{"ema_fast", 17}, {"ema_slow", 37}, {"adx_min", 26}, {"cooldown_after_loss_min", 135},
        {"max_trades_per_day", 6}}},
      {{{"quick_picky", 2}},
       {{"ema_fast", 8}, {"ema_slow", 18}, {"adx_min", 15}, {"cooldown_after_loss_min", 27},
        {"max_trades_per_day", 16}}},
      {{{"quick_stop", 2}}, {{"sl_atr_mult", 3.5}}},
      {{{"quick_profit", 2}}, {{"time_exit_hours", 94}}},
      {{{"quick_brakes", -2}},
       {{"daily_loss_limit_pct", 0.03}, {"max_drawdown_pct", 0.12}, {"consecutive_loss_pause", 2}}},
      {{{"quick_brakes", 2}},
       {{"daily_loss_limit_pct", 0.09}, {"max_drawdown_pct", 0.34}, {"consecutive_loss_pause", 7}}},
  };
  for (const auto& c : cases) {
    QuickResult r = quick_apply(d, c.positions);
    Json got = changes(d, r.cfg);
    // The memory and the slider's own position change on every move here, so they are taken out
    // before the comparison. begin().key() names the slider because each case holds exactly one.
    got.erase("quick_base");
    got.erase(c.positions.begin().key());
    EXPECT_EQ(text::dump(got), text::dump(c.want)) << c.positions.dump();
    EXPECT_THAT(r.capped, IsEmpty());
    EXPECT_EQ(text::dump(quick_design(r.cfg)), text::dump(d)) << c.positions.dump();
  }
}

TEST(QuickApply, BrakesThatAreOffOrAtTheirFloorStay) {
  // A limit of 0 means the brake is off, and moving the slider must not switch it on. As it does
  // not move, it gets no memory entry, while max_drawdown_pct on the same slider still does its
  // step.
  Json off = moved(with(defaults(), {{"daily_loss_limit_pct", 0.0}}), {{"quick_brakes", 2}});
  EXPECT_EQ(off["daily_loss_limit_pct"], 0.0);
  EXPECT_FALSE(off["quick_base"].contains("daily_loss_limit_pct"));
  EXPECT_EQ(off["max_drawdown_pct"], 0.34);

  // Both values already sit at their lowest, so loosening or tightening aside, notch -2 cannot
  // take them further down. Being held at a floor is not reported as a cap.
  Json low = with(defaults(), {{"consecutive_loss_pause", 1}, {"daily_loss_limit_pct", 0.01}});
  QuickResult r = quick_apply(low, {{"quick_brakes", -2}});
  EXPECT_EQ(r.cfg["consecutive_loss_pause"], 1);
  EXPECT_EQ(r.cfg["daily_loss_limit_pct"], 0.01);
  EXPECT_THAT(r.capped, IsEmpty());
  EXPECT_EQ(text::dump(quick_design(r.cfg)), text::dump(low));
}

TEST(QuickApply, BreakoutVolumeAndDonchianPartners) {
  const Json b = with(defaults(), {{"entry_engine", "breakout"}});
  // A higher quick_picky position asks for less: both the volume needed and the entry look-back
  // shrink, and a negative position raises them.
  Json eager = moved(b, {{"quick_picky", 2}});
  EXPECT_EQ(eager["volume_mult"], 1.3);
  EXPECT_EQ(eager["donchian_entry"], 14);
  Json picky = moved(b, {{"quick_picky", -2}});
  EXPECT_EQ(picky["volume_mult"], 1.9);
  EXPECT_EQ(picky["donchian_entry"], 29);

  Json longer = moved(b, {{"quick_profit", 2}});
  EXPECT_EQ(longer["donchian_exit"], 16);
  // The two partners belong to different sliders, so moving quick_picky alone can still change
  // donchian_exit. quick_profit stays at 2 throughout, which is why the exit returns to 16 and not
  // to its default.
  Json both = moved(longer, {{"quick_picky", 2}});
  EXPECT_EQ(both["donchian_entry"], 14);
  EXPECT_EQ(both["donchian_exit"], 14);  // pushed down with the entry
  Json back = moved(both, {{"quick_picky", 0}});
  EXPECT_EQ(back["donchian_entry"], 20);
  EXPECT_EQ(back["donchian_exit"], 16);  // set again from its base
  EXPECT_EQ(text::dump(quick_design(both)), text::dump(b));

  // An exit forced down while its own slider sits in the middle is remembered and restored.
  const Json wide = with(b, {{"donchian_exit", 18}});
  Json forced = moved(wide, {{"quick_picky", 2}});
  EXPECT_EQ(forced["donchian_exit"], 14);
  EXPECT_EQ(forced["quick_base"]["donchian_exit"], 18);
  EXPECT_EQ(text::dump(moved(forced, {{"quick_picky", 0}})), text::dump(wide));

  // volume_mult at 1 or below is left alone (from1 works on the distance above 1).
  Json flat = moved(with(b, {{"volume_mult", 1.0}}), {{"quick_picky", 2}});
  EXPECT_EQ(flat["volume_mult"], 1.0);
}

// Tries averages at most 4 apart, where rounding is likely to make them meet. At notch 2, 27 /
// 1.44 = 18.75 and 28 / 1.44 = 19.44 both round to 19, so ema_fast has to drop to 18. The starting
// pair must still come back afterwards, which means the forced value may not replace the
// remembered one.
TEST(QuickApply, TrendAveragesKeepTheirOrderAndComeBack) {
  int forced = 0;
  for (int fast = 5; fast <= 50; ++fast)
    for (int slow = std::max(fast + 1, 10); slow <= std::min(fast + 4, 200); ++slow)
      for (int p : QUICK_NOTCHES) {
        Json start = with(defaults(), {{"ema_fast", fast}, {"ema_slow", slow}});
        Json cfg = moved(start, {{"quick_picky", p}});
        ASSERT_LT(cfg["ema_fast"].get<int>(), cfg["ema_slow"].get<int>()) << fast << "/" << slow << " " << p;
        // Counts the moves where the result differs from plain scaling and rounding, that is,
        // where the partner rule stepped in. Without the check on this count, the loop could pass
        // while never reaching that rule.
        if (cfg["ema_fast"] != _quick_fit("ema_fast", fast * std::pow(1 / 1.2, p), fast).value) ++forced;
        ASSERT_EQ(text::dump(quick_design(cfg)), text::dump(start)) << fast << "/" << slow << " " << p;
      }
  EXPECT_GT(forced, 0);  // the partner order was exercised
}

TEST(QuickApply, HandEditBecomesTheNewDesign) {
  // The memory still says 0.01, but the live value no longer matches what notch 1 makes of it, so
  // the edit wins: the new base is worked back from 0.02. The untouched max_exposure_pct still
  // returns to its remembered 0.6.
  Json one = moved(defaults(), {{"quick_size", 1}});
  one["risk_per_trade_pct"] = 0.02;
  Json back = moved(one, {{"quick_size", 0}});
  EXPECT_EQ(back["risk_per_trade_pct"], 0.015);  // 0.02 / 1.4 on the 0.0025 step
  EXPECT_EQ(back["max_exposure_pct"], 0.6);
  EXPECT_EQ(back["quick_base"], Json::object());
  // Edited at the middle notch: the edited value is the base from then on.
  Json edited = with(defaults(), {{"risk_per_trade_pct", 0.02}});
  Json up = moved(edited, {{"quick_size", 1}});
  // 0.02 × 1.4 = 0.028 is 11.2 steps of 0.0025, so 11 steps or 0.0275.
  EXPECT_EQ(up["risk_per_trade_pct"], 0.0275);
  EXPECT_EQ(up["quick_base"]["risk_per_trade_pct"], 0.02);
}

TEST(QuickApply, SliderOffTheMiddleWithoutMemoryTakesTheCurrentValue) {
  // A record saved at notch 1 with no memory: the current value is taken as the base.
  Json cfg = with(defaults(), {{"quick_size", 1}, {"risk_per_trade_pct", 0.02}});
  // Unlike a hand edit with memory present, the current value is not divided by the notch it sits
  // at: it becomes the base as it is, and the full two-notch factor is applied to it.
  Json up = moved(cfg, {{"quick_size", 2}});
  EXPECT_EQ(up["risk_per_trade_pct"], 0.04);  // 0.02 x 1.4^2 = 0.0392 -> 16 steps
  EXPECT_EQ(up["max_exposure_pct"], 0.85);
  EXPECT_EQ(up["quick_base"]["risk_per_trade_pct"], 0.02);
}

// Covers engines and modes that make different settings live, and moves all five sliders in turn,
// so that memory entries of several sliders sit side by side.
TEST(QuickApply, DesignOfMovedRecordsIsTheRecordBefore) {
  const Json starts[] = {
      defaults(),
      with(defaults(), {{"entry_engine", "breakout"}}),
      with(defaults(), {{"entry_engine", "dca"}, {"sl_mode", "fixed"}, {"trail_enabled", true},
                        {"tp_pct", 0.02}}),
      with(defaults(), {{"entry_engine", "grid"}, {"grid_capital_usd", 500.0}}),
      with(defaults(), {{"entry_engine", "dip"}, {"sizing_mode", "fixed_usd"}}),
  };
  const char* sliders[] = {"quick_size", "quick_picky", "quick_stop", "quick_profit", "quick_brakes"};
  for (const Json& start : starts) {
    Json cfg = start;
    int step = 0;
    for (int round = 0; round < 3; ++round)
      for (const char* s : sliders) {
        // The index walks the notches in a mixed order. quick_size gets indices 0, 1 and 2 over
        // the three rounds and quick_picky 3, 4 and 0, so each slider visits three different
        // notches and jumps can span several.
        int p = QUICK_NOTCHES[static_cast<size_t>((step++ * 3 + round) % 5)];
        cfg = moved(cfg, {{s, p}});
        // Every record on the way must also pass the full settings check, not just the last one.
        ASSERT_NO_THROW(merged(cfg)) << s << " " << p;
      }
    EXPECT_EQ(text::dump(quick_design(cfg)), text::dump(start)) << start["entry_engine"];
  }
}

TEST(QuickApply, LeavesTheGivenRecordAndOddValuesAlone) {
  const Json d = defaults();
  const Json copy = d;
  quick_apply(d, {{"quick_size", 2}});
  EXPECT_EQ(d, copy);

  // Nothing to move: the record comes back with its positions and memory written.
  EXPECT_EQ(text::dump(quick_apply(d, nullptr).cfg), text::dump(d));
  EXPECT_EQ(text::dump(quick_apply(d, Json::object()).cfg), text::dump(d));

  // Target settings that are not numbers are skipped, not reported.
  Json odd = with(d, {{"risk_per_trade_pct", "0.01"}, {"max_exposure_pct", true}});
  Json r = moved(odd, {{"quick_size", 2}});
  EXPECT_EQ(r["risk_per_trade_pct"], "0.01");
  EXPECT_EQ(r["max_exposure_pct"], true);
  EXPECT_EQ(r["quick_base"], Json::object());

  // Absent or null sliders and memory count as the middle and as nothing kept; a slider
  // with a fraction loses it.
  Json bare = d;
  bare.erase("quick_size");
  bare.erase("quick_base");
  bare["quick_stop"] = nullptr;
  bare["quick_brakes"] = 1.7;
  // Only quick_size is named here, yet all the positions are written back in cleaned form. A
  // slider that does not move leaves its settings alone, even when it sits off the middle.
  Json out = moved(bare, {{"quick_size", 1}});
  EXPECT_EQ(out["quick_size"], 1);
  EXPECT_EQ(out["quick_stop"], 0);
  EXPECT_EQ(out["quick_brakes"], 1);
  EXPECT_EQ(out["risk_per_trade_pct"], 0.015);
  EXPECT_EQ(out["daily_loss_limit_pct"], 0.05);  // taken as already at notch 1

  // Memory entries of settings no slider owns are dropped; those of settings that are not
  // live now are kept as they are.
  Json mem = with(d, {{"quick_base", {{"foo", 1}, {"sl_pct", 0.03}, {"grid_levels", "x"}}}});
  // sl_pct is not live with the default atr stop and grid_levels is not live outside the grid
  // engine, so both entries pass through, even the one that is text. sl_atr_mult joins them with
  // its value from before the move.
  EXPECT_EQ(moved(mem, {{"quick_stop", 1}})["quick_base"],
            Json({{"sl_pct", 0.03}, {"grid_levels", "x"}, {"sl_atr_mult", 2.5}}));
}

// A requested position must be a JSON integer, so 1.0 and true are refused although they could be
// converted; a position already in the record is read more loosely, as 1.7 counting as 1 shows.
// The largest unsigned 64-bit number is tried because it would turn into -1, a valid notch, if it
// were narrowed before the range check. One bad name refuses the whole request, even next to a
// good one.
TEST(QuickApply, RefusesWhatItCannotRead) {
  const Json d = defaults();
  struct Case {
    Json cfg;
    Json positions;
    const char* want;
  } cases[] = {
      {d, {{"quick_size", 3}}, "quick_size must be a whole number from -2 to 2"},
      {d, {{"quick_size", -3}}, "quick_size must be a whole number from -2 to 2"},
      {d, {{"quick_stop", 1.0}}, "quick_stop must be a whole number from -2 to 2"},
      {d, {{"quick_stop", true}}, "quick_stop must be a whole number from -2 to 2"},
      {d, {{"quick_stop", "1"}}, "quick_stop must be a whole number from -2 to 2"},
      {d, {{"quick_stop", nullptr}}, "quick_stop must be a whole number from -2 to 2"},
      {d, {{"quick_size", 18446744073709551615ULL}}, "quick_size must be a whole number from -2 to 2"},
      {d, {{"quick_speed", 1}}, "unknown quick slider 'quick_speed'"},
      {d, {{"quick_size", 1}, {"quick_base", 1}}, "unknown quick slider 'quick_base'"},
      {d, Json::array({1}), "slider positions must be a set of named values"},
      {with(d, {{"quick_base", Json::array()}}), nullptr, "quick_base must be a set of named values"},
      {with(d, {{"quick_size", "1"}}), nullptr,
       "quick_size in the settings must be a slider position from -2 to 2, not 1"},
      {with(d, {{"quick_size", 1e300}}), nullptr,
       "quick_size in the settings must be a slider position from -2 to 2, not 1e+300"},
      {Json::array(), nullptr, "settings must be a set of named values"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.cfg, c.positions), c.want) << c.positions.dump();
}

}  // namespace
}  // namespace qm::settings
