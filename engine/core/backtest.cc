#include "engine/core/backtest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <malloc.h>

#include "engine/core/cfg_values.h"
#include "engine/core/exit_reasons.h"
#include "engine/core/sim_broker.h"

namespace qm::backtest {
namespace {

constexpr double SECONDS_PER_YEAR = 31536000.0;
constexpr std::size_t SHARPE_MIN_POINTS = 31;

// The candle map in the record's pair order, or nullopt when it already is in that order.
// The order is worked out on the names first, so that the usual case copies no candles.
std::optional<CandleMap> in_pair_order(const Json& cfg, const CandleMap& candles) {
  const Json& pairs = cfg::get(cfg, "pairs");
  if (!pairs.is_array()) return std::nullopt;
  // Slots of `candles` in stepping order: the record's pairs, then the map's others.
  std::vector<std::size_t> order;
  order.reserve(candles.size());
  std::vector<char> taken(candles.size(), 0);
  auto take = [&](std::size_t k) {
    if (taken[k]) return;
    taken[k] = 1;
    order.push_back(k);
  };
  for (const Json& p : pairs) {
    if (!p.is_string()) continue;
    auto it = candles.find(p.get_ref<const std::string&>());
    if (it != candles.end()) take(static_cast<std::size_t>(it - candles.begin()));
  }
  for (std::size_t k = 0; k < candles.size(); ++k) take(k);
  bool same = true;
  for (std::size_t k = 0; k < order.size() && same; ++k) same = order[k] == k;
  if (same) return std::nullopt;
  CandleMap out;
  out.reserve(order.size());
  for (std::size_t k : order) {
    const auto& entry = *(candles.begin() + static_cast<std::ptrdiff_t>(k));
    out.emplace(entry.first, Candles(entry.second));
  }
  return out;
}

// Statistics of a group of trades alone (empty curve, start 0), net_pnl their summed result.
Stats group_stats(const std::vector<Trade>& trades) {
  Stats s = stats(trades, {}, 0.0);
  double sum = 0;
  for (const Trade& t : trades) sum += t.pnl;
  s.net_pnl = sum;
  return s;
}

std::optional<double> sharpe_of(const EquityCurve& curve) {
  if (curve.size() < SHARPE_MIN_POINTS) return std::nullopt;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t k = 1; k < curve.size(); ++k) {
    double e0 = curve[k - 1].second;
    if (e0 > 0) {
      sum += curve[k].second / e0 - 1;
      ++n;
    }
  }
  if (n == 0) return std::nullopt;
  const double m = sum / static_cast<double>(n);
  double sq = 0;
  for (std::size_t k = 1; k < curve.size(); ++k) {
    double e0 = curve[k - 1].second;
    if (e0 > 0) {
      double d = curve[k].second / e0 - 1 - m;
      sq += d * d;
    }
  }
  const double sd = std::sqrt(sq / static_cast<double>(n > 1 ? n - 1 : 1));
  const double spacing = (static_cast<double>(curve.back().first) -
                          static_cast<double>(curve.front().first)) /
                         static_cast<double>(curve.size() - 1);
  const double per_year = spacing > 0 ? SECONDS_PER_YEAR / spacing : 1.0;
  if (sd == 0) return 0.0;
  return m / sd * std::sqrt(per_year);
}

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// The simple average of the last n closes, candle by candle, with the very sums sma() keeps
// (the first n closes added up, then one added and one taken off per candle), so that it
// matches sma() to the last bit without a list of closes or of averages.
class RunningMean {
 public:
  explicit RunningMean(std::size_t n) : n_(n) {}
  // Moves the sum on to candle i; call for i = 0, 1, 2, ... in turn.
  void add(const Candles& candles, std::size_t i) {
    sum_ += candles[i].c;
    if (i >= n_) sum_ -= candles[i - n_].c;
  }
  // The average at the candle last added (i): nullopt before the n-th close and where it
  // is not a finite number (as sma() leaves such an entry absent).
  std::optional<double> mean(std::size_t i) const {
    if (i + 1 < n_) return std::nullopt;
    const double m = sum_ / static_cast<double>(n_);
    if (!std::isfinite(m)) return std::nullopt;
    return m;
  }

 private:
  std::size_t n_;
  double sum_ = 0;
};

// Regime labels of one candle list, asked in rising candle order (a candle may be asked
// again); the averages are divided out only at the candles asked.
class RegimeWalk {
 public:
  explicit RegimeWalk(const Candles& candles) : candles_(candles) {}
  RegimeLabel label_at(std::size_t i) {
    for (; next_ <= i; ++next_) {
      s50_.add(candles_, next_);
      s200_.add(candles_, next_);
    }
    const std::optional<double> a = s50_.mean(i), b = s200_.mean(i);
    if (!a || !b) return RegimeLabel::kWarmup;
    const double c = candles_[i].c;
    if (c > *b && *a > *b * 1.01) return RegimeLabel::kUp;
    if (c < *b && *a < *b * 0.99) return RegimeLabel::kDown;
    return RegimeLabel::kRange;
  }

 private:
  const Candles& candles_;
  RunningMean s50_{50}, s200_{200};
  std::size_t next_ = 0;
};

}  // namespace

std::string_view to_text(RegimeLabel label) {
  switch (label) {
    case RegimeLabel::kUp:
      return "up";
    case RegimeLabel::kDown:
      return "down";
    case RegimeLabel::kRange:
      return "range";
    case RegimeLabel::kWarmup:
      return "warmup";
    case RegimeLabel::kUnknown:
      break;
  }
  return "unknown";
}

Stats stats(const std::vector<Trade>& trades, const EquityCurve& curve, double start) {
  Stats s;
  int64_t wins = 0, losses = 0;
  double gross_win = 0, gross_loss = 0, fees = 0, hours = 0;
  for (const Trade& t : trades) {
    if (t.pnl > 0) {
      ++wins;
      gross_win += t.pnl;
    } else {
      ++losses;
      gross_loss -= t.pnl;
    }
    fees += t.fees;
    hours += t.hold_hours();
  }
  double peak = start, dd = 0;
  for (const auto& point : curve) {
    peak = std::max(peak, point.second);
    if (peak > 0) dd = std::max(dd, (peak - point.second) / peak);
  }
  const double end = curve.empty() ? start : curve.back().second;
  const auto n = static_cast<double>(trades.size());

  s.trades = static_cast<int64_t>(trades.size());
  s.win_rate = trades.empty() ? 0.0 : static_cast<double>(wins) / n;
  if (gross_loss != 0)
    s.profit_factor = gross_win / gross_loss;
  else
    s.profit_factor = wins > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  s.max_drawdown = dd;
  s.ret = start != 0 ? end / start - 1 : 0.0;
  s.net_pnl = end - start;
  s.fees = fees;
  s.fees_pct_of_start = start != 0 ? fees / start : 0.0;
  s.avg_win = wins > 0 ? gross_win / static_cast<double>(wins) : 0.0;
  s.avg_loss = losses > 0 ? -gross_loss / static_cast<double>(losses) : 0.0;
  s.avg_hold_h = trades.empty() ? 0.0 : hours / n;
  s.sharpe = sharpe_of(curve);
  s.start = start;
  s.end = end;
  return s;
}

std::vector<RegimeLabel> regime_labels(const Candles& candles) {
  std::vector<RegimeLabel> out(candles.size());
  RegimeWalk walk(candles);
  for (std::size_t i = 0; i < candles.size(); ++i) out[i] = walk.label_at(i);
  return out;
}

OrderedMap<std::vector<Trade>> split_by_regime(const std::vector<Trade>& trades,
                                               const CandleMap& candles) {
  // Per pair of the map, (opening time, trade number) of its trades; then one walk per pair
  // in time order finds each trade's candle (the first at or after its opening time, the
  // candles rising in time) and labels the trades opened on one. The walk reads the
  // candles in order, where a search per trade would miss the cache at every step.
  std::vector<std::vector<std::pair<int64_t, std::size_t>>> opened(candles.size());
  for (std::size_t k = 0; k < trades.size(); ++k) {
    auto pc = candles.find(trades[k].pair);
    if (pc != candles.end())
      opened[static_cast<std::size_t>(pc - candles.begin())].emplace_back(trades[k].opened_t, k);
  }
  std::vector<RegimeLabel> label(trades.size(), RegimeLabel::kUnknown);
  for (std::size_t slot = 0; slot < opened.size(); ++slot) {
    if (opened[slot].empty()) continue;
    std::sort(opened[slot].begin(), opened[slot].end());
    const Candles& cs = (candles.begin() + static_cast<std::ptrdiff_t>(slot))->second;
    RegimeWalk walk(cs);
    std::size_t i = 0;
    for (const auto& [t, k] : opened[slot]) {
      while (i < cs.size() && cs[i].t < t) ++i;
      if (i < cs.size() && cs[i].t == t) label[k] = walk.label_at(i);
    }
  }
  OrderedMap<std::vector<Trade>> out;
  for (std::size_t k = 0; k < trades.size(); ++k)
    out[std::string(to_text(label[k]))].push_back(trades[k]);
  return out;
}

Result run(const Json& cfg, const CandleMap& candles, const SignalFactory& make_signals,
           const RunOptions& options) {
  const std::optional<CandleMap> reordered = in_pair_order(cfg, candles);
  const CandleMap& walk = reordered ? *reordered : candles;
  const double start = cfg::number(cfg, "sim_start_balance");

  Result r;
  double funding = 0;
  {
    SimBroker broker(cfg, start);
    Engine engine(cfg, broker, walk, make_signals);
    // Building the signals may have freed working series (the rule builder's), but glibc
    // keeps such freed pages resident between the rows it kept; give them back before the
    // walk's own memory (the equity curve) grows, or a long run holds both at its peak.
    malloc_trim(0);
    engine.set_keep_events(options.keep_events);
    engine.run();
    engine.close_all(EXIT_END_OF_TEST);
    r.trades = engine.drain_trades();
    r.events = engine.drain_events();
    r.equity = engine.drain_equity_curve();
    r.paused = engine.paused_reason();
    funding = broker.funding_paid;
  }  // the engine's signals go before the statistics need memory of their own

  // The regime split reads only the trades and the candles, the statistics only the trades
  // and the equity curve: a caller with threads may run them side by side (each reads the
  // candles or the curve cold, so each waits on memory more than it computes).
  const bool by_regime = cfg::flag(cfg, "sim_regime_split");
  std::optional<OrderedMap<std::vector<Trade>>> split;
  auto split_job = [&] {
    if (by_regime) split = split_by_regime(r.trades, walk);
  };
  auto stats_job = [&] {
    r.stats = stats(r.trades, r.equity, start);
    r.stats.funding = funding;
  };
  if (options.both) {
    options.both(stats_job, split_job);
  } else {
    stats_job();
    split_job();
  }
  if (by_regime) {
    OrderedMap<Stats> by;
    for (const auto& [label, group] : *split) by.emplace(label, group_stats(group));
    r.by_regime = std::move(by);
  }
  if (cfg::flag(cfg, "walk_forward") && !r.equity.empty()) {
    const auto t0 = static_cast<double>(r.equity.front().first);
    const auto t1 = static_cast<double>(r.equity.back().first);
    const double cut = t0 + 0.75 * (t1 - t0);
    std::vector<Trade> in, out;
    for (const Trade& t : r.trades)
      (static_cast<double>(t.closed_t) < cut ? in : out).push_back(t);
    r.holdout = Holdout{group_stats(in), group_stats(out), cut};
  }
  return r;
}

Json to_json(const Stats& s) {
  Json j = Json::object();
  j["trades"] = s.trades;
  j["win_rate"] = s.win_rate;
  j["profit_factor"] = s.profit_factor;
  j["max_drawdown"] = s.max_drawdown;
  j["return"] = s.ret;
  j["net_pnl"] = s.net_pnl;
  j["fees"] = s.fees;
  j["fees_pct_of_start"] = s.fees_pct_of_start;
  j["avg_win"] = s.avg_win;
  j["avg_loss"] = s.avg_loss;
  j["avg_hold_h"] = s.avg_hold_h;
  j["sharpe"] = optional_number(s.sharpe);
  j["start"] = s.start;
  j["end"] = s.end;
  if (s.funding) j["funding"] = *s.funding;
  return j;
}

Json to_json(const Holdout& h) {
  return Json{{"in_sample", to_json(h.in_sample)},
              {"out_of_sample", to_json(h.out_of_sample)},
              {"cut", h.cut}};
}

Json to_json(const Result& r) {
  Json j = Json::object();
  j["stats"] = to_json(r.stats);
  Json trades = Json::array();
  for (const Trade& t : r.trades) trades.push_back(qm::to_json(t));
  j["trades"] = std::move(trades);
  j["events"] = r.events;
  Json equity = Json::array();
  for (const auto& [t, e] : r.equity) equity.push_back(Json::array({t, e}));
  j["equity"] = std::move(equity);
  j["paused"] = r.paused ? Json(*r.paused) : Json(nullptr);
  if (r.by_regime) {
    Json by = Json::object();
    for (const auto& [label, s] : *r.by_regime) by[label] = to_json(s);
    j["by_regime"] = std::move(by);
  }
  if (r.holdout) j["holdout"] = to_json(*r.holdout);
  return j;
}

}  // namespace qm::backtest
