// The engine's word lists for the page, written by quillmoor-page-words from the engine's
// own tables. Not to be edited: change the table, then run
//   build/release/bin/quillmoor-page-words > webui/js/engine_words.js
// (a test fails while this file and the tables differ).

// Why a position was closed (engine/core/exit_reasons.h): the label of a trade table's
// reason column, and the phrase that ends the Activity view's sentence for the sale.
export const REASON_LABELS = {
  "stop": "Stop loss",
  "trail": "Trailing stop",
  "take profit": "Take profit",
  "dca tp": "DCA target",
  "time": "Time limit",
  "signal": "Reverse signal",
  "session end": "Session end",
  "grid": "Grid step",
  "grid stop": "Grid stop",
  "end of test": "End of test",
};

export const CLOSE_PHRASES = {
  "stop": "hit its safety net",
  "trail": "hit its trailing safety net",
  "take profit": "hit its profit target",
  "dca tp": "hit its profit target",
  "time": "ran out of time",
  "signal": "the signal flipped",
  "session end": "the trading day ended",
  "grid": "sold one rung up",
  "grid stop": "the ladder bailed out",
  "end of test": "the test ended",
};

// When a setting shows besides its entry engines (engine/core/settings/show_rules.h):
// when every test of at least one of its alternatives holds. A test is [name, member,
// value]: "is" (the member is the text value), "is_not" (it is anything else), "on"
// (it is true), "above_zero" (it is a number above 0), or "live" (no member: the
// settings are the live bot's). A setting not listed always shows.
export const SHOW_RULES = {
  "sl_pct": [[["is","sl_mode","fixed"]],[["is","entry_engine","dca"],["is_not","sl_mode","off"]]],
  "sl_atr_len": [[["is","sl_mode","atr"]]],
  "sl_atr_mult": [[["is","sl_mode","atr"]]],
  "trail_arm_pct": [[["on","trail_enabled"]]],
  "trail_pct": [[["on","trail_enabled"]]],
  "time_exit_min_profit_pct": [[["above_zero","time_exit_hours"]]],
  "trend_filter_len": [[["is_not","trend_filter","off"]]],
  "vol_min_pct": [[["on","vol_filter"]]],
  "vol_max_pct": [[["on","vol_filter"]]],
  "adx_min": [[["on","require_adx"]]],
  "volume_mult": [[["on","volume_confirm"]]],
  "risk_per_trade_pct": [[["is","sizing_mode","risk"]]],
  "position_pct": [[["is","sizing_mode","fixed_pct"]],[["is","sizing_mode","risk"],["is","sl_mode","off"]]],
  "position_usd": [[["is","sizing_mode","fixed_usd"]]],
  "leverage": [[["is","market_mode","futures"]]],
  "funding_rate_pct_8h": [[["is","market_mode","futures"]]],
  "maker_fee_pct": [[["is","fee_tier","custom"]]],
  "taker_fee_pct": [[["is","fee_tier","custom"]]],
  "live_budget_usd": [[["live"]]],
  "exit_on_opposite_signal": [[["is_not","entry_engine","rules"]]],
};
