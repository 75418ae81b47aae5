/*
 * Turns a JSON settings record into the typed EngineSettings the engine works from, and checks
 * ladder counts. The record is read key by key through the cfg helpers, with text choices mapped
 * to booleans or enums on the way. One rule spans two settings: futures mode needs a leverage
 * above 0, so the mode is read before that test. Ladder counts stay doubles in the settings, and
 * ladder_count turns them into integers or throws.
 */
#include "engine/core/engine_settings.h"

#include <cmath>
#include <string>

#include "engine/core/cfg_values.h"
#include "engine/core/errors.h"
#include "common/text/number_text.h"

namespace qm {

EngineSettings EngineSettings::from(const Json& cfg) {
  EngineSettings s;
  s.futures = cfg::choice(cfg, "market_mode", {"spot", "futures"}) == "futures";
  // The negated comparison below also refuses NaN, which a plain "leverage <= 0" would let
  // through. In spot mode the value is read without a range test.
  s.leverage = cfg::number(cfg, "leverage");
  // Positions are sized and valued by dividing by the leverage in futures mode.
  if (s.futures && !(s.leverage > 0))
    throw ValueError("setting leverage must be above 0 in futures mode");
  s.funding_rate_pct_8h = cfg::number(cfg, "funding_rate_pct_8h");
  s.entry_engine = parse_engine(
      cfg::choice(cfg, "entry_engine", {"trend", "breakout", "dip", "grid", "dca", "rules"}));
  s.limit_orders = cfg::choice(cfg, "order_type", {"limit", "market"}) == "limit";
  s.limit_timeout_bars = cfg::number(cfg, "limit_timeout_bars");
  s.tp_pct = cfg::number(cfg, "tp_pct");
  // The last arm takes whatever is neither fixed nor atr, so a mode added to this list would
  // become kOff until it gets its own arm.
  auto sl = cfg::choice(cfg, "sl_mode", {"fixed", "atr", "off"});
  s.sl_mode = sl == "fixed" ? StopMode::kFixed : sl == "atr" ? StopMode::kAtr : StopMode::kOff;
  s.sl_pct = cfg::number(cfg, "sl_pct");
  s.sl_atr_mult = cfg::number(cfg, "sl_atr_mult");
  s.trail_enabled = cfg::flag(cfg, "trail_enabled");
  s.trail_arm_pct = cfg::number(cfg, "trail_arm_pct");
  s.trail_pct = cfg::number(cfg, "trail_pct");
  s.time_exit_hours = cfg::number(cfg, "time_exit_hours");
  s.time_exit_min_profit_pct = cfg::number(cfg, "time_exit_min_profit_pct");
  s.flat_at_session_end = cfg::flag(cfg, "flat_at_session_end");
  // Here too the last arm is a catch-all: a new mode would size as kFixedUsd until mapped.
  auto sz = cfg::choice(cfg, "sizing_mode", {"risk", "fixed_pct", "fixed_usd"});
  s.sizing_mode = sz == "risk"        ? SizingMode::kRisk
                  : sz == "fixed_pct" ? SizingMode::kFixedPct
                                      : SizingMode::kFixedUsd;
  s.risk_per_trade_pct = cfg::number(cfg, "risk_per_trade_pct");
  s.position_pct = cfg::number(cfg, "position_pct");
  s.position_usd = cfg::number(cfg, "position_usd");
  s.max_exposure_pct = cfg::number(cfg, "max_exposure_pct");
  s.max_positions = cfg::number(cfg, "max_positions");
  s.max_per_pair = cfg::number(cfg, "max_per_pair");
  s.daily_loss_limit_pct = cfg::number(cfg, "daily_loss_limit_pct");
  s.max_drawdown_pct = cfg::number(cfg, "max_drawdown_pct");
  s.cooldown_after_loss_min = cfg::number(cfg, "cooldown_after_loss_min");
  s.max_trades_per_day = cfg::number(cfg, "max_trades_per_day");
  s.consecutive_loss_pause = cfg::number(cfg, "consecutive_loss_pause");
  s.grid_low = cfg::number(cfg, "grid_low");
  s.grid_high = cfg::number(cfg, "grid_high");
  s.grid_auto_range_pct = cfg::number(cfg, "grid_auto_range_pct");
  s.grid_levels = cfg::number(cfg, "grid_levels");
  s.grid_capital_usd = cfg::number(cfg, "grid_capital_usd");
  s.grid_follow_up = cfg::flag(cfg, "grid_follow_up");
  s.grid_stop_below_pct = cfg::number(cfg, "grid_stop_below_pct");
  s.maker_fee_pct = cfg::number(cfg, "maker_fee_pct");
  s.dca_base_pct = cfg::number(cfg, "dca_base_pct");
  s.dca_safety_pct = cfg::number(cfg, "dca_safety_pct");
  s.dca_volume_scale = cfg::number(cfg, "dca_volume_scale");
  s.dca_step_pct = cfg::number(cfg, "dca_step_pct");
  s.dca_step_scale = cfg::number(cfg, "dca_step_scale");
  s.dca_max_safety_orders = cfg::number(cfg, "dca_max_safety_orders");
  s.dca_tp_pct = cfg::number(cfg, "dca_tp_pct");
  return s;
}

// 10.0 gives 10, while 2.5 fails the trunc test and 0 or 1001 the range test. NaN fails both
// comparisons, so the negation refuses it as well.
std::optional<int64_t> ladder_count_of(double v) {
  // The range test comes first: only then is the conversion defined.
  if (!(v >= 1 && v <= static_cast<double>(MAX_LADDER_COUNT)) || std::trunc(v) != v)
    return std::nullopt;
  // Exact, since v is whole and small by now.
  return static_cast<int64_t>(v);
}

// The key serves the error text alone; the decision is left to ladder_count_of.
int64_t ladder_count(double v, std::string_view key) {
  if (auto n = ladder_count_of(v)) return *n;
  throw ValueError("setting " + std::string(key) + " must be a whole number from 1 to " +
                   std::to_string(MAX_LADDER_COUNT) + ", got " + text::repr(v));
}

}  // namespace qm
