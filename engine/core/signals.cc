#include "engine/core/signals.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "engine/core/cfg_values.h"
#include "engine/core/errors.h"
#include "engine/core/indicators.h"
#include "engine/core/rules.h"

namespace qm {
namespace {

enum class EntryEngine { kTrend, kBreakout, kDip, kRules, kOther };
enum class TrendFilter { kOff, kLongAbove, kLongBelow };

EntryEngine engine_of(const std::string& name) {
  if (name == "trend") return EntryEngine::kTrend;
  if (name == "breakout") return EntryEngine::kBreakout;
  if (name == "dip") return EntryEngine::kDip;
  if (name == "rules") return EntryEngine::kRules;
  return EntryEngine::kOther;  // the ladder engines, or a name no engine answers to
}

TrendFilter trend_filter_of(const Json& cfg) {
  const std::string v = cfg::text(cfg, "trend_filter");
  if (v == "off") return TrendFilter::kOff;
  if (v == "long_above") return TrendFilter::kLongAbove;
  if (v == "long_below") return TrendFilter::kLongBelow;
  throw ValueError("setting trend_filter must be 'off', 'long_above' or 'long_below', got '" +
                   v + "'");
}

// The members of an hours or weekdays setting as a membership table: a list of whole
// numbers from 0 to size - 1 (duplicates allowed, an empty list allows nothing).
template <size_t N>
std::array<bool, N> allowed_set(const Json& cfg, std::string_view key, const char* what) {
  const Json& v = cfg::get(cfg, key);
  auto bad = [&] {
    throw ValueError("setting " + std::string(key) + " must be a list of whole " + what +
                     " from 0 to " + std::to_string(N - 1) + ", got " + text::py_text(v));
  };
  if (!v.is_array()) bad();
  std::array<bool, N> set{};
  for (const Json& m : v) {
    auto d = text::number(m);
    if (!d || !(*d >= 0 && *d <= static_cast<double>(N - 1)) || *d != std::floor(*d)) bad();
    set[static_cast<size_t>(*d)] = true;
  }
  return set;
}

// "long" -> true, "short" -> false.
bool is_long(std::string_view side) {
  if (side == "long") return true;
  if (side == "short") return false;
  throw ValueError("side must be 'long' or 'short', got '" + std::string(side) + "'");
}

constexpr int REENTRY_LOOKBACK = 10;  // closes before the bar that a re-entry must beat
constexpr int VOL_ATR_LEN = 14;
constexpr int ADX_LEN = 14;
constexpr int DIP_MA_LEN = 20;
constexpr int VOLUME_SMA_LEN = 20;
constexpr double DIP_ADX_STRONG = 30.0;

using Flag = PairSignals::Flag;

// The filter bits of a bar (trend, volatility, time) pass for this side.
bool passes(uint8_t filters, bool long_side) {
  const uint8_t want = (long_side ? Flag::kTrendLong : Flag::kTrendShort) | Flag::kVolOk |
                       Flag::kTimeOk;
  return (filters & want) == want;
}

// Whether the fast average crosses the slow one at a bar, upwards and downwards.
struct Cross {
  bool up = false, down = false;
};

// Every series the settings call for, over one candle list, and the answers worked out from
// them. Lives only while PairSignals is built: the answers of every bar are then kept as
// one byte of flags per bar (and the stop's ATR), and the series are dropped.
struct Builder {
  size_t size = 0;
  EntryEngine engine = EntryEngine::kOther;
  bool futures = false;

  // Filters.
  TrendFilter trend_filter = TrendFilter::kOff;
  Series trend_ma;
  bool vol_filter = false;
  double vol_min = 0, vol_max = 0;
  Series vol_atr;
  std::vector<unsigned char> time_ok;  // per bar: its open hour and weekday are allowed

  std::vector<double> close;
  Series atr;

  // trend
  Series ema_f, ema_s;
  bool reenter = false;
  Series reentry_high, reentry_low;  // highest / lowest of the 10 closes before
  // trend and breakout
  bool exit_opposite = false;
  bool adx_gate = false;
  double adx_min = 0;
  Series adx;
  // breakout
  Series don_up, don_lo;
  Series short_lo;  // lowest low of the donchian_entry candles before (futures)
  Series exit_hi;   // highest high of the donchian_exit candles before
  bool volume_confirm = false;
  double volume_mult = 0;
  std::vector<double> volume;
  Series vol_sma;
  // dip
  Series ma20, rsi;
  double dip_pct = 0, dip_rsi_max = 0;
  bool dip_exit_at_ma = false;
  // rules
  std::optional<RuleSet> rules_in, rules_out;

  // Entry i of a series; nullopt as well for a series these settings did not build.
  static std::optional<double> at(const Series& s, size_t i) { return s[i]; }

  bool trend_ok(size_t i, bool long_side) const {
    if (trend_filter == TrendFilter::kOff) return true;
    auto ma = at(trend_ma, i);
    if (!ma) return false;
    bool above = close[i] > *ma;
    bool want_above = (trend_filter == TrendFilter::kLongAbove) == long_side;
    return above == want_above;
  }
  bool vol_ok(size_t i) const {
    if (!vol_filter) return true;
    auto a = at(vol_atr, i);
    if (!a || close[i] == 0) return false;  // no ratio to a zero price
    double ratio = *a / close[i];
    return vol_min <= ratio && ratio <= vol_max;
  }
  // The trend, volatility and time bits of bar i.
  uint8_t filter_bits(size_t i) const {
    uint8_t f = 0;
    if (trend_ok(i, true)) f |= Flag::kTrendLong;
    if (trend_ok(i, false)) f |= Flag::kTrendShort;
    if (vol_ok(i)) f |= Flag::kVolOk;
    if (time_ok[i]) f |= Flag::kTimeOk;
    return f;
  }
  // The trend engine's crosses at bar i, worked out once for its entry and exits.
  Cross cross_at(size_t i) const {
    if (engine != EntryEngine::kTrend) return {};
    const auto bar = static_cast<int64_t>(i);
    return {crossed_above(ema_f, ema_s, bar), crossed_below(ema_f, ema_s, bar)};
  }
  // The ADX gate of the trend and breakout engines: passes when off.
  bool adx_passes(size_t i) const {
    if (!adx_gate) return true;
    auto a = at(adx, i);
    return a && *a >= adx_min;
  }

  std::optional<std::string_view> trend_entry(size_t i, uint8_t filters, Cross cross) const {
    if (!adx_passes(i)) return std::nullopt;
    auto f = at(ema_f, i), s = at(ema_s, i);
    if (!f || !s) return std::nullopt;
    const bool re = reenter && i >= REENTRY_LOOKBACK;
    if (passes(filters, true)) {
      if (cross.up) return "long";
      auto hi = at(reentry_high, i);
      if (re && *f > *s && hi && close[i] > *hi) return "long";
    }
    if (futures && passes(filters, false)) {
      if (cross.down) return "short";
      auto lo = at(reentry_low, i);
      if (re && *f < *s && lo && close[i] < *lo) return "short";
    }
    return std::nullopt;
  }

  std::optional<std::string_view> breakout_entry(size_t i, uint8_t filters) const {
    if (!adx_passes(i)) return std::nullopt;
    auto up = at(don_up, i);
    if (!up) return std::nullopt;
    if (volume_confirm) {
      auto avg = at(vol_sma, i);
      if (!avg || volume[i] < volume_mult * *avg) return std::nullopt;
    }
    if (close[i] > *up && passes(filters, true)) return "long";
    if (futures) {
      auto lo = at(short_lo, i);
      if (lo && close[i] < *lo && passes(filters, false)) return "short";
    }
    return std::nullopt;
  }

  std::optional<std::string_view> dip_entry(size_t i, uint8_t filters) const {
    auto m = at(ma20, i), r = at(rsi, i);
    if (!m || !r) return std::nullopt;
    auto a = at(adx, i);
    if (a && *a >= DIP_ADX_STRONG && close[i] < *m) return std::nullopt;
    const bool deep = close[i] <= *m * (1 - dip_pct);
    const bool oversold = *r <= dip_rsi_max;
    if ((deep || oversold) && passes(filters, true)) return "long";
    return std::nullopt;
  }

  // The entry at bar i, given its filter bits and crosses.
  std::optional<std::string_view> entry(size_t i, uint8_t filters, Cross cross) const {
    switch (engine) {
      case EntryEngine::kTrend: return trend_entry(i, filters, cross);
      case EntryEngine::kBreakout: return breakout_entry(i, filters);
      case EntryEngine::kDip: return dip_entry(i, filters);
      case EntryEngine::kRules:
        if (rules_in->true_at(static_cast<int64_t>(i)) && passes(filters, true)) return "long";
        return std::nullopt;
      case EntryEngine::kOther: break;
    }
    return std::nullopt;
  }

  // The exit signal at bar i for this side, given the bar's crosses.
  bool exit_signal(size_t i, bool long_side, Cross cross) const {
    const auto bar = static_cast<int64_t>(i);
    switch (engine) {
      case EntryEngine::kTrend:
        if (!exit_opposite) return false;
        return long_side ? cross.down : cross.up;
      case EntryEngine::kBreakout: {
        if (!exit_opposite) return false;
        auto edge = long_side ? at(don_lo, i) : at(exit_hi, i);
        if (!edge) return false;
        return long_side ? close[i] < *edge : close[i] > *edge;
      }
      case EntryEngine::kRules:
        return long_side && rules_out->true_at(bar);
      case EntryEngine::kDip: {
        if (!dip_exit_at_ma) return false;
        auto m = at(ma20, i);
        return m && close[i] >= *m;
      }
      case EntryEngine::kOther: break;
    }
    return false;
  }
};

// The flags of bar i.
uint8_t flags_at(const Builder& b, size_t i) {
  uint8_t f = b.filter_bits(i);
  const Cross cross = b.cross_at(i);
  if (std::optional<std::string_view> e = b.entry(i, f, cross))
    f |= *e == "long" ? Flag::kEntryLong : Flag::kEntryShort;
  if (b.exit_signal(i, true, cross)) f |= Flag::kExitLong;
  if (b.exit_signal(i, false, cross)) f |= Flag::kExitShort;
  return f;
}

}  // namespace

// What the object keeps: a row of flags per bar and the stop's ATR, 9 bytes a bar.
struct PairSignals::State {
  std::vector<uint8_t> flags;
  Series atr;
};

PairSignals::PairSignals(const Json& cfg, const Candles& candles) {
  Builder st;
  st.size = candles.size();
  st.engine = engine_of(cfg::text(cfg, "entry_engine"));
  st.futures = cfg::text(cfg, "market_mode") == "futures";
  st.close = closes(candles);
  st.atr = atr(candles, cfg::length(cfg, "sl_atr_len"));

  st.trend_filter = trend_filter_of(cfg);
  if (st.trend_filter != TrendFilter::kOff)
    st.trend_ma = sma(st.close, cfg::length(cfg, "trend_filter_len"));
  st.vol_filter = cfg::flag(cfg, "vol_filter");
  if (st.vol_filter) {
    st.vol_min = cfg::number(cfg, "vol_min_pct");
    st.vol_max = cfg::number(cfg, "vol_max_pct");
    st.vol_atr = atr(candles, VOL_ATR_LEN);
  }
  const auto hours = allowed_set<24>(cfg, "allowed_hours", "hours");
  const auto days = allowed_set<7>(cfg, "allowed_days", "weekdays");
  st.time_ok.resize(st.size);
  for (size_t i = 0; i < st.size; ++i) {
    // Day and second of the day, rounded down, without overflow at any time.
    int64_t day = candles[i].t / 86400, second = candles[i].t % 86400;
    if (second < 0) {
      second += 86400;
      --day;
    }
    const int64_t weekday = (day % 7 + 10) % 7;  // 1970-01-01 was a Thursday (3)
    st.time_ok[i] = hours[static_cast<size_t>(second / 3600)] && days[static_cast<size_t>(weekday)];
  }

  switch (st.engine) {
    case EntryEngine::kTrend:
    case EntryEngine::kBreakout:
      st.exit_opposite = cfg::flag(cfg, "exit_on_opposite_signal");
      st.adx_gate = cfg::flag(cfg, "require_adx");
      if (st.adx_gate) {
        st.adx_min = cfg::number(cfg, "adx_min");
        st.adx = adx(candles, ADX_LEN);
      }
      if (st.engine == EntryEngine::kTrend) {
        st.ema_f = ema(st.close, cfg::length(cfg, "ema_fast"));
        st.ema_s = ema(st.close, cfg::length(cfg, "ema_slow"));
        st.reenter = cfg::flag(cfg, "reenter_in_trend");
        if (st.reenter) {
          st.reentry_high = highest_before(st.close, REENTRY_LOOKBACK);
          if (st.futures) st.reentry_low = lowest_before(st.close, REENTRY_LOOKBACK);
        }
      } else {
        const int entry_len = cfg::length(cfg, "donchian_entry");
        const int exit_len = cfg::length(cfg, "donchian_exit");
        const std::vector<double> hi = highs(candles), lo = lows(candles);
        st.don_up = highest_before(hi, entry_len);
        st.don_lo = lowest_before(lo, exit_len);
        st.exit_hi = highest_before(hi, exit_len);
        if (st.futures) st.short_lo = lowest_before(lo, entry_len);
        st.volume_confirm = cfg::flag(cfg, "volume_confirm");
        if (st.volume_confirm) {
          st.volume_mult = cfg::number(cfg, "volume_mult");
          st.volume = volumes(candles);
          st.vol_sma = sma(st.volume, VOLUME_SMA_LEN);
        }
      }
      break;
    case EntryEngine::kDip:
      st.adx = adx(candles, ADX_LEN);
      st.ma20 = sma(st.close, DIP_MA_LEN);
      st.rsi = rsi(st.close, cfg::length(cfg, "dip_rsi_len"));
      st.dip_pct = cfg::number(cfg, "dip_pct_below_ma");
      st.dip_rsi_max = cfg::number(cfg, "dip_rsi_max");
      st.dip_exit_at_ma = cfg::flag(cfg, "dip_exit_at_ma");
      break;
    case EntryEngine::kRules: {
      // A missing rule gives no sets. The cache reads the candles only while building.
      SeriesCache cache(candles);
      auto rule = [&](const char* key) {
        auto it = cfg.find(key);
        try {
          return RuleSet(it == cfg.end() ? Json() : *it, cache);
        } catch (const ValueError& e) {
          throw ValueError("setting " + std::string(key) + ": " + e.what());
        }
      };
      st.rules_in.emplace(rule("rules_entry"));
      st.rules_out.emplace(rule("rules_exit"));
      break;
    }
    case EntryEngine::kOther:
      break;
  }
  auto s = std::make_shared<State>();
  s->flags.resize(st.size);
  for (size_t i = 0; i < st.size; ++i) s->flags[i] = flags_at(st, i);
  s->atr = std::move(st.atr);
  flags_ = s->flags.data();
  size_ = st.size;
  s_ = std::move(s);
}

void PairSignals::out_of_range(std::size_t i) const {
  throw ValueError("bar index " + std::to_string(i) + " is outside the candle list (" +
                   std::to_string(size_) + " candles)");
}

std::size_t PairSignals::size() const { return size_; }

std::optional<std::string_view> PairSignals::entry(std::size_t i) const {
  const std::optional<bool> is_long_entry = entry_long(i);
  if (!is_long_entry) return std::nullopt;
  return *is_long_entry ? "long" : "short";
}

bool PairSignals::exit_signal(std::size_t i, std::string_view side) const {
  return exits(i, is_long(side));
}

bool PairSignals::filters_ok(std::size_t i, std::string_view side) const {
  return passes_filters(i, is_long(side));
}

bool PairSignals::in_session(std::size_t i) const { return time_ok(i); }

std::optional<double> PairSignals::atr_at(std::size_t i) const {
  row(i);  // the index check
  return s_->atr[i];
}

bool PairSignals::trend_ok(std::size_t i, std::string_view side) const {
  const bool long_side = is_long(side);
  return (row(i) & (long_side ? kTrendLong : kTrendShort)) != 0;
}

bool PairSignals::vol_ok(std::size_t i) const { return (row(i) & kVolOk) != 0; }

bool PairSignals::time_ok(std::size_t i) const { return (row(i) & kTimeOk) != 0; }

}  // namespace qm
