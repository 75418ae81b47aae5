// Engine: the gate before every new position and the breakers (the daily counters roll in
// engine.h).
#include "engine/core/engine.h"
#include "engine/core/market.h"
#include "common/text/number_text.h"

namespace qm {

// Copies the reason into a string of its own, since the view may point into paused_reason_, which
// a later pause or resume changes. Asking can itself pause the engine, through refusal().
std::optional<std::string> Engine::can_open(std::string_view pair, int64_t t, double equity) {
  const std::optional<std::string_view> why = refusal(pair, t, equity);
  if (!why) return std::nullopt;
  return std::string(*why);
}

// The first gate that refuses wins, so the order decides which reason is told. Two gates, drawdown
// and losing streak, also set a pause that outlasts the call; the others are judged afresh each
// time.
std::optional<std::string_view> Engine::refusal(std::string_view pair, int64_t t,
                                                double equity) {
  const EngineSettings& s = params;
  if (paused_reason_ && !paused_reason_->empty()) return *paused_reason_;
  // Strictly under: with a peak of 10000 and 0.20, equity of 8000 passes and 7999 pauses.
  if (s.max_drawdown_pct > 0 && equity < peak_equity_ * (1 - s.max_drawdown_pct)) {
    paused_reason_ = "drawdown breaker (" + text::percent(s.max_drawdown_pct, 0) + " under peak)";
    log(t, "PAUSED: " + *paused_reason_);
    return *paused_reason_;
  }
  if (s.daily_loss_limit_pct > 0 && equity < day_start_equity_ * (1 - s.daily_loss_limit_pct))
    return "daily loss limit";
  if (s.max_trades_per_day > 0 && static_cast<double>(trades_today_) >= s.max_trades_per_day)
    return "max trades today";
  if (s.consecutive_loss_pause > 0 &&
      static_cast<double>(loss_streak_) >= s.consecutive_loss_pause) {
    paused_reason_ = text::integer(loss_streak_) + " losing trades in a row";
    log(t, "PAUSED: " + *paused_reason_);
    return *paused_reason_;
  }
  if (static_cast<double>(count_live()) >= s.max_positions) return "max positions";
  if (static_cast<double>(count_live(pair)) >= s.max_per_pair) return "max per pair";
  auto lt = last_loss_t_.find(pair);
  // A stored time of 0 counts as no loss. The setting is in minutes and the times in seconds, so
  // 60 blocks up to 3599 seconds after the loss.
  if (lt != last_loss_t_.end() && lt->second != 0 && s.cooldown_after_loss_min > 0 &&
      span(t, lt->second) < s.cooldown_after_loss_min * 60)
    return "cooldown";
  return std::nullopt;
}

}  // namespace qm
