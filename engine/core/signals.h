// Per-pair entry and exit signals: turns the settings record and one pair's candle list
// into the answers the engine asks at a closed bar (open long or short, exit on a signal,
// filters, trading hours, ATR for the stop). Every series is worked out once when the
// object is built and then read by bar index; nothing here knows about money.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/core/market.h"
#include "common/text/json.h"

namespace qm {

// Signals of one pair over one candle list. Build a new one whenever that list grows or
// is trimmed. Building works out every bar's answers at once and keeps only those (a byte
// of flags and the ATR per bar), so the candle list may change or go away afterwards.
// Copies share the (immutable) answers and are cheap.
//
// Bar indices are positions in the candle list the object was built over. Every method
// throws ValueError for an index past the last candle and for a side other than "long"
// or "short"; such a call is a programming error and must fail the pass.
class PairSignals {
 public:
  // Reads from cfg: entry_engine, market_mode, trend_filter, trend_filter_len, vol_filter,
  // vol_min_pct, vol_max_pct, allowed_hours, allowed_days, sl_atr_len, and the settings of
  // the entry engine in use (trend: ema_fast, ema_slow, reenter_in_trend, require_adx,
  // adx_min, exit_on_opposite_signal; breakout: donchian_entry, donchian_exit,
  // volume_confirm, volume_mult, require_adx, adx_min, exit_on_opposite_signal; dip:
  // dip_pct_below_ma, dip_rsi_len, dip_rsi_max, dip_exit_at_ma; rules: rules_entry,
  // rules_exit). Settings are not assumed valid (a restored snapshot is not validated
  // again): a key that is missing or of the wrong type, a length that is not a whole
  // number of at least 1, an hour or weekday list that is not a list of whole numbers in
  // range, or a malformed rule set throws ValueError naming the setting.
  PairSignals(const Json& cfg, const Candles& candles);

  // How the answers are worked out. kOnePass (the default) runs every indicator forward
  // bar by bar in one pass over the candles, keeping no series; the rule builder is built
  // as kSeries does. kSeries builds each indicator's whole series with indicators.h first.
  // Both give the same answers, bit for bit.
  enum class Build { kOnePass, kSeries };
  PairSignals(const Json& cfg, const Candles& candles, Build how);

  // Number of candles the signals were built over.
  std::size_t size() const;

  // The entry the pair's entry engine signals at closed bar i: "long", "short" (futures
  // only) or nullopt. Always nullopt for the ladder engines "grid" and "dca".
  std::optional<std::string_view> entry(std::size_t i) const;

  // True when an open position of this side should close on a signal at bar i, by the
  // current entry engine (opposite cross / channel break, the rule builder's sell rule, or
  // the dip's return to its 20-candle average). The rule builder never exits a short.
  bool exit_signal(std::size_t i, std::string_view side) const;

  // trend_ok && vol_ok && time_ok, tested in that order.
  bool filters_ok(std::size_t i, std::string_view side) const;

  // The bar opened inside the allowed UTC hours and weekdays (time_ok); false ends open
  // positions with a "session end" exit when flat_at_session_end is on.
  bool in_session(std::size_t i) const;

  // entry, exit_signal and filters_ok with the side as a flag (true: long), for the
  // engine's per-bar questions: no side text to read or write. entry_long gives nullopt
  // for no entry, else whether it is long.
  std::optional<bool> entry_long(std::size_t i) const {
    const uint8_t f = row(i);
    if (f & kEntryLong) return true;
    if (f & kEntryShort) return false;
    return std::nullopt;
  }
  bool exits(std::size_t i, bool long_side) const {
    return (row(i) & (long_side ? kExitLong : kExitShort)) != 0;
  }
  bool passes_filters(std::size_t i, bool long_side) const {
    const uint8_t want = (long_side ? kTrendLong : kTrendShort) | kVolOk | kTimeOk;
    return (row(i) & want) == want;
  }

  // ATR(sl_atr_len) at bar i; nullopt during its warm-up.
  std::optional<double> atr_at(std::size_t i) const;

  // The trend filter: true when off; false while the trend average has no value; else
  // whether the close's side of the average suits this side under "long_above" or
  // "long_below".
  bool trend_ok(std::size_t i, std::string_view side) const;

  // The volatility filter: true when off; false while ATR(14) has no value; else
  // vol_min_pct <= ATR(14) / close <= vol_max_pct (both ends included).
  bool vol_ok(std::size_t i) const;

  // The time filter: the bar's open hour (UTC) is in allowed_hours and its weekday
  // (Monday 0 .. Sunday 6) in allowed_days.
  bool time_ok(std::size_t i) const;

  // The answers a bar keeps, as bits of its flags byte.
  enum Flag : uint8_t {
    kEntryLong = 1,
    kEntryShort = 2,
    kExitLong = 4,
    kExitShort = 8,
    kTrendLong = 16,
    kTrendShort = 32,
    kVolOk = 64,
    kTimeOk = 128,
  };

 private:
  struct State;
  // The flags of bar i; ValueError past the last bar. Inline: the engine asks every bar.
  uint8_t row(std::size_t i) const {
    if (i >= size_) out_of_range(i);
    return flags_[i];
  }
  [[noreturn]] void out_of_range(std::size_t i) const;

  std::shared_ptr<const State> s_;
  const uint8_t* flags_ = nullptr;  // the flags s_ holds, one per bar
  std::size_t size_ = 0;
};

}  // namespace qm
