#include "engine/core/signals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/cfg_values.h"
#include "engine/core/errors.h"
#include "engine/core/indicators.h"
#include "engine/core/rules.h"
#include "engine/core/running_indicators.h"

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

// The settings the answers depend on, read and checked once.
struct Plan {
  EntryEngine engine = EntryEngine::kOther;
  bool futures = false;
  int atr_len = 0;

  // Filters.
  TrendFilter trend_filter = TrendFilter::kOff;
  int trend_len = 0;
  bool vol_filter = false;
  double vol_min = 0, vol_max = 0;
  std::array<bool, 24> hours{};
  std::array<bool, 7> days{};

  // trend and breakout
  bool exit_opposite = false;
  bool adx_gate = false;
  double adx_min = 0;
  // trend
  int ema_fast = 0, ema_slow = 0;
  bool reenter = false;
  // breakout
  int entry_len = 0, exit_len = 0;
  bool volume_confirm = false;
  double volume_mult = 0;
  // dip
  int rsi_len = 0;
  double dip_pct = 0, dip_rsi_max = 0;
  bool dip_exit_at_ma = false;

  // Reads the settings in the order their errors are reported; the rule sets, which need
  // the candles, are read by the caller afterwards.
  explicit Plan(const Json& cfg) {
    engine = engine_of(cfg::text(cfg, "entry_engine"));
    futures = cfg::text(cfg, "market_mode") == "futures";
    atr_len = cfg::length(cfg, "sl_atr_len");
    trend_filter = trend_filter_of(cfg);
    if (trend_filter != TrendFilter::kOff) trend_len = cfg::length(cfg, "trend_filter_len");
    vol_filter = cfg::flag(cfg, "vol_filter");
    if (vol_filter) {
      vol_min = cfg::number(cfg, "vol_min_pct");
      vol_max = cfg::number(cfg, "vol_max_pct");
    }
    hours = allowed_set<24>(cfg, "allowed_hours", "hours");
    days = allowed_set<7>(cfg, "allowed_days", "weekdays");
    switch (engine) {
      case EntryEngine::kTrend:
      case EntryEngine::kBreakout:
        exit_opposite = cfg::flag(cfg, "exit_on_opposite_signal");
        adx_gate = cfg::flag(cfg, "require_adx");
        if (adx_gate) adx_min = cfg::number(cfg, "adx_min");
        if (engine == EntryEngine::kTrend) {
          ema_fast = cfg::length(cfg, "ema_fast");
          ema_slow = cfg::length(cfg, "ema_slow");
          reenter = cfg::flag(cfg, "reenter_in_trend");
        } else {
          entry_len = cfg::length(cfg, "donchian_entry");
          exit_len = cfg::length(cfg, "donchian_exit");
          volume_confirm = cfg::flag(cfg, "volume_confirm");
          if (volume_confirm) volume_mult = cfg::number(cfg, "volume_mult");
        }
        break;
      case EntryEngine::kDip:
        rsi_len = cfg::length(cfg, "dip_rsi_len");
        dip_pct = cfg::number(cfg, "dip_pct_below_ma");
        dip_rsi_max = cfg::number(cfg, "dip_rsi_max");
        dip_exit_at_ma = cfg::flag(cfg, "dip_exit_at_ma");
        break;
      case EntryEngine::kRules:
      case EntryEngine::kOther:
        break;
    }
  }

  // The bar opened inside the allowed hours and weekdays.
  bool time_ok(int64_t t) const {
    // Day and second of the day, rounded down, without overflow at any time.
    int64_t day = t / 86400, second = t % 86400;
    if (second < 0) {
      second += 86400;
      --day;
    }
    const int64_t weekday = (day % 7 + 10) % 7;  // 1970-01-01 was a Thursday (3)
    return hours[static_cast<size_t>(second / 3600)] && days[static_cast<size_t>(weekday)];
  }
};

// What the answers of one bar are worked out from: its candle and the values of the series
// the plan calls for at this bar (and, for the crosses, the bar before). A value that is
// not present() (warm-up, not built, not finite) is absent.
struct Bar {
  size_t i = 0;
  double close = 0, volume = 0;
  bool time_ok = false;
  double trend_ma = kNoValue, vol_atr = kNoValue;
  double adx = kNoValue;
  // trend: the averages at this bar and the one before, the closes' extremes before it
  double ema_f = kNoValue, ema_s = kNoValue, prev_f = kNoValue, prev_s = kNoValue;
  double reentry_high = kNoValue, reentry_low = kNoValue;
  // breakout
  double don_up = kNoValue, don_lo = kNoValue;
  double short_lo = kNoValue;  // lowest low of the donchian_entry candles before (futures)
  double exit_hi = kNoValue;   // highest high of the donchian_exit candles before
  double vol_sma = kNoValue;
  // dip
  double ma20 = kNoValue, rsi = kNoValue;
  // rules
  bool rule_in = false, rule_out = false;
};

// The answers of one bar under a plan, in the order the engines have always asked them.
class Answers {
 public:
  Answers(const Plan& p, const Bar& b) : p_(p), b_(b) {}

  // The flags byte of the bar.
  uint8_t flags() const {
    uint8_t f = filter_bits();
    const Cross cross = cross_at();
    if (std::optional<bool> e = entry(f, cross)) f |= *e ? Flag::kEntryLong : Flag::kEntryShort;
    if (exit_signal(true, cross)) f |= Flag::kExitLong;
    if (exit_signal(false, cross)) f |= Flag::kExitShort;
    return f;
  }

 private:
  // Whether the fast average crosses the slow one at the bar, upwards and downwards.
  struct Cross {
    bool up = false, down = false;
  };

  bool trend_ok(bool long_side) const {
    if (p_.trend_filter == TrendFilter::kOff) return true;
    if (!present(b_.trend_ma)) return false;
    bool above = b_.close > b_.trend_ma;
    bool want_above = (p_.trend_filter == TrendFilter::kLongAbove) == long_side;
    return above == want_above;
  }
  bool vol_ok() const {
    if (!p_.vol_filter) return true;
    if (!present(b_.vol_atr) || b_.close == 0) return false;  // no ratio to a zero price
    double ratio = b_.vol_atr / b_.close;
    return p_.vol_min <= ratio && ratio <= p_.vol_max;
  }
  // The trend, volatility and time bits.
  uint8_t filter_bits() const {
    uint8_t f = 0;
    if (trend_ok(true)) f |= Flag::kTrendLong;
    if (trend_ok(false)) f |= Flag::kTrendShort;
    if (vol_ok()) f |= Flag::kVolOk;
    if (b_.time_ok) f |= Flag::kTimeOk;
    return f;
  }
  // The trend engine's crosses (both averages present at this bar and the one before).
  Cross cross_at() const {
    if (p_.engine != EntryEngine::kTrend) return {};
    if (!present(b_.prev_f) || !present(b_.prev_s) || !present(b_.ema_f) || !present(b_.ema_s))
      return {};
    return {b_.prev_f <= b_.prev_s && b_.ema_f > b_.ema_s,
            b_.prev_f >= b_.prev_s && b_.ema_f < b_.ema_s};
  }
  // The ADX gate of the trend and breakout engines: passes when off.
  bool adx_passes() const { return !p_.adx_gate || (present(b_.adx) && b_.adx >= p_.adx_min); }

  // The entry (true: long, false: short) given the bar's filter bits and crosses.
  std::optional<bool> entry(uint8_t filters, Cross cross) const {
    switch (p_.engine) {
      case EntryEngine::kTrend: return trend_entry(filters, cross);
      case EntryEngine::kBreakout: return breakout_entry(filters);
      case EntryEngine::kDip: return dip_entry(filters);
      case EntryEngine::kRules:
        if (b_.rule_in && passes(filters, true)) return true;
        return std::nullopt;
      case EntryEngine::kOther: break;
    }
    return std::nullopt;
  }

  std::optional<bool> trend_entry(uint8_t filters, Cross cross) const {
    if (!adx_passes()) return std::nullopt;
    if (!present(b_.ema_f) || !present(b_.ema_s)) return std::nullopt;
    const double f = b_.ema_f, s = b_.ema_s, close = b_.close;
    const bool re = p_.reenter && b_.i >= REENTRY_LOOKBACK;
    if (passes(filters, true)) {
      if (cross.up) return true;
      if (re && f > s && present(b_.reentry_high) && close > b_.reentry_high) return true;
    }
    if (p_.futures && passes(filters, false)) {
      if (cross.down) return false;
      if (re && f < s && present(b_.reentry_low) && close < b_.reentry_low) return false;
    }
    return std::nullopt;
  }

  std::optional<bool> breakout_entry(uint8_t filters) const {
    if (!adx_passes()) return std::nullopt;
    if (!present(b_.don_up)) return std::nullopt;
    if (p_.volume_confirm &&
        (!present(b_.vol_sma) || b_.volume < p_.volume_mult * b_.vol_sma))
      return std::nullopt;
    if (b_.close > b_.don_up && passes(filters, true)) return true;
    if (p_.futures && present(b_.short_lo) && b_.close < b_.short_lo && passes(filters, false))
      return false;
    return std::nullopt;
  }

  std::optional<bool> dip_entry(uint8_t filters) const {
    if (!present(b_.ma20) || !present(b_.rsi)) return std::nullopt;
    const double m = b_.ma20, close = b_.close;
    if (present(b_.adx) && b_.adx >= DIP_ADX_STRONG && close < m) return std::nullopt;
    const bool deep = close <= m * (1 - p_.dip_pct);
    const bool oversold = b_.rsi <= p_.dip_rsi_max;
    if ((deep || oversold) && passes(filters, true)) return true;
    return std::nullopt;
  }

  // The exit signal for this side, given the bar's crosses.
  bool exit_signal(bool long_side, Cross cross) const {
    switch (p_.engine) {
      case EntryEngine::kTrend:
        if (!p_.exit_opposite) return false;
        return long_side ? cross.down : cross.up;
      case EntryEngine::kBreakout: {
        if (!p_.exit_opposite) return false;
        const double edge = long_side ? b_.don_lo : b_.exit_hi;
        if (!present(edge)) return false;
        return long_side ? b_.close < edge : b_.close > edge;
      }
      case EntryEngine::kRules:
        return long_side && b_.rule_out;
      case EntryEngine::kDip:
        if (!p_.dip_exit_at_ma) return false;
        return present(b_.ma20) && b_.close >= b_.ma20;
      case EntryEngine::kOther: break;
    }
    return false;
  }

  const Plan& p_;
  const Bar& b_;
};

// Every bar's flags and the stop's ATR, one indicator after another: each series the plan
// calls for is built whole by indicators.h, then the bars are read off them. Also answers
// the rule builder, whose sets are built over the candles.
void rows_by_series(const Json& cfg, const Plan& p, const Candles& candles, uint8_t* flags,
                    Series& atr_out) {
  const size_t size = candles.size();
  const std::vector<double> close = closes(candles);
  Series sl_atr = atr(candles, p.atr_len);
  Series trend_ma, vol_atr, adx_s, ema_f, ema_s, reentry_high, reentry_low, don_up, don_lo,
      short_lo, exit_hi, vol_sma, ma20, rsi_s;
  std::vector<double> volume;
  if (p.trend_filter != TrendFilter::kOff) trend_ma = sma(close, p.trend_len);
  if (p.vol_filter) vol_atr = atr(candles, VOL_ATR_LEN);
  if (p.adx_gate || p.engine == EntryEngine::kDip) adx_s = adx(candles, ADX_LEN);
  std::optional<RuleSet> rules_in, rules_out;
  switch (p.engine) {
    case EntryEngine::kTrend:
      ema_f = ema(close, p.ema_fast);
      ema_s = ema(close, p.ema_slow);
      if (p.reenter) {
        reentry_high = highest_before(close, REENTRY_LOOKBACK);
        if (p.futures) reentry_low = lowest_before(close, REENTRY_LOOKBACK);
      }
      break;
    case EntryEngine::kBreakout: {
      const std::vector<double> hi = highs(candles), lo = lows(candles);
      don_up = highest_before(hi, p.entry_len);
      don_lo = lowest_before(lo, p.exit_len);
      exit_hi = highest_before(hi, p.exit_len);
      if (p.futures) short_lo = lowest_before(lo, p.entry_len);
      if (p.volume_confirm) {
        volume = volumes(candles);
        vol_sma = sma(volume, VOLUME_SMA_LEN);
      }
      break;
    }
    case EntryEngine::kDip:
      ma20 = sma(close, DIP_MA_LEN);
      rsi_s = rsi(close, p.rsi_len);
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
      rules_in.emplace(rule("rules_entry"));
      rules_out.emplace(rule("rules_exit"));
      break;
    }
    case EntryEngine::kOther:
      break;
  }
  auto at = [](const Series& s, size_t i) { return s[i].value_or(kNoValue); };
  for (size_t i = 0; i < size; ++i) {
    Bar b;
    b.i = i;
    b.close = close[i];
    if (p.volume_confirm) b.volume = volume[i];
    b.time_ok = p.time_ok(candles[i].t);
    b.trend_ma = at(trend_ma, i);
    b.vol_atr = at(vol_atr, i);
    b.adx = at(adx_s, i);
    b.ema_f = at(ema_f, i);
    b.ema_s = at(ema_s, i);
    if (i > 0) {
      b.prev_f = at(ema_f, i - 1);
      b.prev_s = at(ema_s, i - 1);
    }
    b.reentry_high = at(reentry_high, i);
    b.reentry_low = at(reentry_low, i);
    b.don_up = at(don_up, i);
    b.don_lo = at(don_lo, i);
    b.short_lo = at(short_lo, i);
    b.exit_hi = at(exit_hi, i);
    b.vol_sma = at(vol_sma, i);
    b.ma20 = at(ma20, i);
    b.rsi = at(rsi_s, i);
    if (rules_in) {
      b.rule_in = rules_in->true_at(static_cast<int64_t>(i));
      b.rule_out = rules_out->true_at(static_cast<int64_t>(i));
    }
    flags[i] = Answers(p, b).flags();
  }
  atr_out = std::move(sl_atr);
}

// The same rows in one pass over the candles: every indicator the plan calls for runs
// forward bar by bar (running_indicators.h, the same arithmetic in the same order) and no
// series is kept. Not for the rule builder (run() gives false).
//
// The pass goes a block of bars at a time, in three loops: the smoothed indicators, the
// windows' extremes, then the answers. The smoothing chains are long runs of dependent
// divisions; kept apart from the answers' hard-to-predict branches (whose mispredictions
// would throw away the work queued behind them) the processor overlaps the chains of
// several bars, and the block's values stay in the first-level cache.
class OnePass {
 public:
  OnePass(const Plan& p, const Candles& candles) : p_(p), c_(candles), sl_atr_(p.atr_len) {
    const size_t size = candles.size();
    if (p.trend_filter != TrendFilter::kOff) trend_ma_.emplace(p.trend_len);
    if (p.vol_filter) vol_atr_.emplace(VOL_ATR_LEN);
    if (p.adx_gate || p.engine == EntryEngine::kDip) adx_.emplace(ADX_LEN, size);
    switch (p.engine) {
      case EntryEngine::kTrend:
        ema_f_.emplace(p.ema_fast);
        ema_s_.emplace(p.ema_slow);
        if (p.reenter) {
          reentry_high_.emplace(REENTRY_LOOKBACK, size);
          if (p.futures) reentry_low_.emplace(REENTRY_LOOKBACK, size);
        }
        break;
      case EntryEngine::kBreakout:
        don_up_.emplace(p.entry_len, size);
        don_lo_.emplace(p.exit_len, size);
        exit_hi_.emplace(p.exit_len, size);
        if (p.futures) short_lo_.emplace(p.entry_len, size);
        if (p.volume_confirm) vol_sma_.emplace(VOLUME_SMA_LEN);
        break;
      case EntryEngine::kDip:
        ma20_.emplace(DIP_MA_LEN);
        rsi_.emplace(p.rsi_len);
        break;
      case EntryEngine::kRules:
      case EntryEngine::kOther:
        break;
    }
  }

  bool run(uint8_t* flags, Series& atr_out) {
    if (p_.engine == EntryEngine::kRules) return false;
    const auto block = std::make_unique<Block>();
    for (size_t from = 0; from < c_.size(); from += BLOCK) {
      const size_t to = std::min(c_.size(), from + BLOCK);
      smooth(*block, from, to);
      extremes(*block, from, to);
      answer(*block, from, to, flags, atr_out);
    }
    return true;
  }

 private:
  static constexpr size_t BLOCK = 256;
  // The indicators' values at the bars of one block, by offset in the block.
  struct Block {
    using Values = std::array<double, BLOCK>;
    Values sl_atr, trend_ma, vol_atr, adx, ema_f, ema_s, vol_sma, ma20, rsi;
    Values reentry_high, reentry_low, don_up, don_lo, short_lo, exit_hi;
  };

  void smooth(Block& b, size_t from, size_t to) {
    auto close_at = [&](size_t j) { return c_[j].c; };
    for (size_t i = from; i < to; ++i) {
      const size_t k = i - from;
      const double tr = true_range_at(c_, i);
      b.sl_atr[k] = sl_atr_.next(tr);
      if (trend_ma_) b.trend_ma[k] = trend_ma_->next(i, close_at);
      if (vol_atr_) b.vol_atr[k] = vol_atr_->next(tr);
      if (adx_) b.adx[k] = adx_->next(c_, i, tr);
      if (ema_f_) {
        b.ema_f[k] = ema_f_->next(c_[i].c);
        b.ema_s[k] = ema_s_->next(c_[i].c);
      }
      if (vol_sma_) b.vol_sma[k] = vol_sma_->next(i, [&](size_t j) { return c_[j].v; });
      if (ma20_) {
        b.ma20[k] = ma20_->next(i, close_at);
        b.rsi[k] = rsi_->next(i, c_[i].c, i > 0 ? c_[i - 1].c : 0.0);
      }
    }
  }

  // Each window's extreme before the bars of the block.
  template <bool kHighest>
  void extreme(std::optional<RunningExtreme<kHighest>>& e, typename Block::Values& out,
               double Candle::*field, size_t from, size_t to) {
    if (!e) return;
    for (size_t i = from; i < to; ++i) out[i - from] = e->next(i, [&](size_t j) { return c_[j].*field; });
  }
  void extremes(Block& b, size_t from, size_t to) {
    extreme(reentry_high_, b.reentry_high, &Candle::c, from, to);
    extreme(reentry_low_, b.reentry_low, &Candle::c, from, to);
    extreme(don_up_, b.don_up, &Candle::h, from, to);
    extreme(don_lo_, b.don_lo, &Candle::l, from, to);
    extreme(exit_hi_, b.exit_hi, &Candle::h, from, to);
    extreme(short_lo_, b.short_lo, &Candle::l, from, to);
  }

  void answer(const Block& b, size_t from, size_t to, uint8_t* flags, Series& atr_out) {
    Bar bar;  // the values the plan calls for are set at every bar; the others stay absent
    for (size_t i = from; i < to; ++i) {
      const size_t k = i - from;
      atr_out.set(i, b.sl_atr[k]);
      bar.i = i;
      bar.close = c_[i].c;
      bar.volume = c_[i].v;
      bar.time_ok = p_.time_ok(c_[i].t);
      if (trend_ma_) bar.trend_ma = b.trend_ma[k];
      if (vol_atr_) bar.vol_atr = b.vol_atr[k];
      if (adx_) bar.adx = b.adx[k];
      if (ema_f_) {
        bar.prev_f = prev_f_;
        bar.prev_s = prev_s_;
        prev_f_ = bar.ema_f = b.ema_f[k];
        prev_s_ = bar.ema_s = b.ema_s[k];
      }
      if (reentry_high_) bar.reentry_high = b.reentry_high[k];
      if (reentry_low_) bar.reentry_low = b.reentry_low[k];
      if (don_up_) {
        bar.don_up = b.don_up[k];
        bar.don_lo = b.don_lo[k];
        bar.exit_hi = b.exit_hi[k];
      }
      if (short_lo_) bar.short_lo = b.short_lo[k];
      if (vol_sma_) bar.vol_sma = b.vol_sma[k];
      if (ma20_) {
        bar.ma20 = b.ma20[k];
        bar.rsi = b.rsi[k];
      }
      flags[i] = Answers(p_, bar).flags();
    }
  }

  const Plan& p_;
  const Candles& c_;
  RunningAtr sl_atr_;
  std::optional<RunningSma> trend_ma_, ma20_, vol_sma_;
  std::optional<RunningAtr> vol_atr_;
  std::optional<RunningAdx> adx_;
  std::optional<RunningEma> ema_f_, ema_s_;
  std::optional<RunningExtreme<true>> reentry_high_, don_up_, exit_hi_;
  std::optional<RunningExtreme<false>> reentry_low_, don_lo_, short_lo_;
  std::optional<RunningRsi> rsi_;
  double prev_f_ = kNoValue, prev_s_ = kNoValue;  // the averages at the bar before
};

}  // namespace

// What the object keeps: a row of flags per bar and the stop's ATR, 9 bytes a bar.
struct PairSignals::State {
  std::vector<uint8_t> flags;
  Series atr;
};

PairSignals::PairSignals(const Json& cfg, const Candles& candles)
    : PairSignals(cfg, candles, Build::kOnePass) {}

PairSignals::PairSignals(const Json& cfg, const Candles& candles, Build how) {
  const Plan plan(cfg);
  auto s = std::make_shared<State>();
  s->flags.resize(candles.size());
  s->atr = Series(candles.size());
  if (how != Build::kOnePass || !OnePass(plan, candles).run(s->flags.data(), s->atr))
    rows_by_series(cfg, plan, candles, s->flags.data(), s->atr);
  flags_ = s->flags.data();
  size_ = candles.size();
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
