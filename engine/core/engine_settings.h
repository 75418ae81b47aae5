// The settings the trading engine acts on, read once from the settings record when an engine
// or broker is built, each checked for its type, so that no step ever meets a missing or
// mistyped value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/records.h"
#include "common/text/json.h"

namespace qm {

enum class SizingMode { kRisk, kFixedPct, kFixedUsd };
enum class StopMode { kFixed, kAtr, kOff };

struct EngineSettings {
  // market
  bool futures = false;  // market_mode "futures"
  double leverage = 1.0;
  double funding_rate_pct_8h = 0;
  // entry
  EntryEngine entry_engine = EntryEngine::kTrend;
  bool limit_orders = true;  // order_type "limit"
  double limit_timeout_bars = 2;
  // exits
  double tp_pct = 0;
  StopMode sl_mode = StopMode::kAtr;
  double sl_pct = 0;
  double sl_atr_mult = 0;
  bool trail_enabled = false;
  double trail_arm_pct = 0;
  double trail_pct = 0;
  double time_exit_hours = 0;
  double time_exit_min_profit_pct = 0;
  bool flat_at_session_end = false;
  // sizing
  SizingMode sizing_mode = SizingMode::kRisk;
  double risk_per_trade_pct = 0;
  double position_pct = 0;
  double position_usd = 0;
  double max_exposure_pct = 0;
  double max_positions = 1;
  double max_per_pair = 1;
  // safety brakes
  double daily_loss_limit_pct = 0;
  double max_drawdown_pct = 0;
  double cooldown_after_loss_min = 0;
  double max_trades_per_day = 0;
  double consecutive_loss_pause = 0;
  // grid ladder
  double grid_low = 0;
  double grid_high = 0;
  double grid_auto_range_pct = 0;
  double grid_levels = 10;  // a count, checked where a ladder is built (ladder_count)
  double grid_capital_usd = 0;
  bool grid_follow_up = false;
  double grid_stop_below_pct = 0;
  double maker_fee_pct = 0;  // the settings' maker rate, for the grid's net-per-fill figure
  // DCA ladder
  double dca_base_pct = 0;
  double dca_safety_pct = 0;
  double dca_volume_scale = 1;
  double dca_step_pct = 0;
  double dca_step_scale = 1;
  double dca_max_safety_orders = 1;  // a count, checked where a ladder is built
  double dca_tp_pct = 0;

  // Reads every key above from a settings record. Settings used only as bounds stay
  // numbers as given (a count of 2.5 compares as 2.5).
  static EngineSettings from(const Json& cfg);
};

// The most rungs or follow-ups a ladder is built with; a restored record may hold any number.
inline constexpr int64_t MAX_LADDER_COUNT = 1000;
// A ladder count as a whole number from 1 to MAX_LADDER_COUNT, nullopt for any other value.
std::optional<int64_t> ladder_count_of(double v);
// The same, refusing any other value with ValueError "setting <key> must be a whole number
// from 1 to 1000, got <v>".
int64_t ladder_count(double v, std::string_view key);

}  // namespace qm
