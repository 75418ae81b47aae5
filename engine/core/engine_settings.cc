#include "engine/core/engine_settings.h"

#include <cmath>
#include <string>

#include "engine/core/errors.h"

namespace qm {
namespace {

const Json* find(const Json& cfg, const char* key) {
  if (!cfg.is_object()) throw ValueError("settings must be an object");
  auto it = cfg.find(key);
  return it == cfg.end() ? nullptr : &*it;
}

const Json& need(const Json& cfg, const char* key) {
  const Json* v = find(cfg, key);
  if (!v) throw ValueError(std::string("setting ") + key + " is missing");
  return *v;
}

double as_number(const char* key, const Json& v) {
  if (!text::is_number(v)) throw ValueError(std::string("setting ") + key + " must be a number");
  return v.get<double>();
}

bool as_bool(const char* key, const Json& v) {
  if (!v.is_boolean()) throw ValueError(std::string("setting ") + key + " must be true/false");
  return v.get<bool>();
}

}  // namespace

double cfg_number(const Json& cfg, const char* key) { return as_number(key, need(cfg, key)); }

double cfg_number_or(const Json& cfg, const char* key, double dflt) {
  const Json* v = find(cfg, key);
  return v ? as_number(key, *v) : dflt;
}

bool cfg_bool(const Json& cfg, const char* key) { return as_bool(key, need(cfg, key)); }

bool cfg_bool_or(const Json& cfg, const char* key, bool dflt) {
  const Json* v = find(cfg, key);
  return v ? as_bool(key, *v) : dflt;
}

std::string_view cfg_choice(const Json& cfg, const char* key,
                            std::initializer_list<std::string_view> options) {
  const Json& v = need(cfg, key);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    for (std::string_view o : options)
      if (o == s) return o;
  }
  std::string list;
  for (std::string_view o : options) list += (list.empty() ? "" : ", ") + std::string(o);
  throw ValueError(std::string("setting ") + key + " must be one of " + list);
}

int64_t cfg_count(const Json& cfg, const char* key, int64_t lo, int64_t hi) {
  double d = cfg_number(cfg, key);
  // Checked as a double first: only an in-range whole value is converted.
  if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) || std::trunc(d) != d)
    throw ValueError(std::string("setting ") + key + " must be a whole number from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
  return static_cast<int64_t>(d);
}

EngineSettings EngineSettings::from(const Json& cfg) {
  EngineSettings s;
  s.futures = cfg_choice(cfg, "market_mode", {"spot", "futures"}) == "futures";
  s.leverage = cfg_number(cfg, "leverage");
  // Positions are sized and valued by dividing by the leverage in futures mode.
  if (s.futures && !(s.leverage > 0))
    throw ValueError("setting leverage must be above 0 in futures mode");
  s.funding_rate_pct_8h = cfg_number(cfg, "funding_rate_pct_8h");
  s.entry_engine = parse_engine(
      cfg_choice(cfg, "entry_engine", {"trend", "breakout", "dip", "grid", "dca", "rules"}));
  s.limit_orders = cfg_choice(cfg, "order_type", {"limit", "market"}) == "limit";
  s.limit_timeout_bars = cfg_number(cfg, "limit_timeout_bars");
  s.tp_pct = cfg_number(cfg, "tp_pct");
  auto sl = cfg_choice(cfg, "sl_mode", {"fixed", "atr", "off"});
  s.sl_mode = sl == "fixed" ? StopMode::kFixed : sl == "atr" ? StopMode::kAtr : StopMode::kOff;
  s.sl_pct = cfg_number(cfg, "sl_pct");
  s.sl_atr_mult = cfg_number(cfg, "sl_atr_mult");
  s.trail_enabled = cfg_bool(cfg, "trail_enabled");
  s.trail_arm_pct = cfg_number(cfg, "trail_arm_pct");
  s.trail_pct = cfg_number(cfg, "trail_pct");
  s.time_exit_hours = cfg_number(cfg, "time_exit_hours");
  s.time_exit_min_profit_pct = cfg_number(cfg, "time_exit_min_profit_pct");
  s.flat_at_session_end = cfg_bool(cfg, "flat_at_session_end");
  auto sz = cfg_choice(cfg, "sizing_mode", {"risk", "fixed_pct", "fixed_usd"});
  s.sizing_mode = sz == "risk"        ? SizingMode::kRisk
                  : sz == "fixed_pct" ? SizingMode::kFixedPct
                                      : SizingMode::kFixedUsd;
  s.risk_per_trade_pct = cfg_number(cfg, "risk_per_trade_pct");
  s.position_pct = cfg_number(cfg, "position_pct");
  s.position_usd = cfg_number(cfg, "position_usd");
  s.max_exposure_pct = cfg_number(cfg, "max_exposure_pct");
  s.max_positions = cfg_number(cfg, "max_positions");
  s.max_per_pair = cfg_number(cfg, "max_per_pair");
  s.daily_loss_limit_pct = cfg_number(cfg, "daily_loss_limit_pct");
  s.max_drawdown_pct = cfg_number(cfg, "max_drawdown_pct");
  s.cooldown_after_loss_min = cfg_number(cfg, "cooldown_after_loss_min");
  s.max_trades_per_day = cfg_number(cfg, "max_trades_per_day");
  s.consecutive_loss_pause = cfg_number(cfg, "consecutive_loss_pause");
  return s;
}

}  // namespace qm
