/*
 * Turns entry and exit rules given as JSON into objects that can be asked, bar by bar, whether
 * they hold. A RuleSet holds alternatives, each a list of Conditions that must all be true; a
 * Condition compares two Operands, and an Operand is a fixed number or a series taken from the
 * SeriesCache. Malformed operands and lists raise ValueError during construction, so evaluation
 * reads no JSON. The cache is needed only while rules are built: operands hold shared pointers to
 * the series they use.
 */
#include "engine/core/rules.h"

#include <cmath>
#include <string_view>

#include "engine/core/errors.h"
#include "engine/core/settings/rules_vocab.h"

namespace qm {
namespace {

// Shared and const: the cache and the operands using a series hold the same one, and none of them
// can alter it.
std::shared_ptr<const Series> share(Series s) {
  return std::make_shared<const Series>(std::move(s));
}

// A number of an operand: a JSON number (not true or false) that is finite.
std::optional<double> finite_number(const Json& v) {
  auto d = text::number(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// Points into obj, so it is good only while obj lives unchanged. A key holding JSON null gives a
// pointer to that null, not nullptr, and callers test for it where it matters.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// One side of a condition object.
const Json& side_of(const Json& condition, const char* key) {
  if (!condition.is_object()) throw ValueError("a rule condition must be an object");
  const Json* side = member(condition, key);
  if (!side) throw ValueError(std::string("rule condition has no ") + key + " side");
  return *side;
}

}  // namespace

// Closing prices are pulled out once here; highs, lows and volumes are pulled out when an
// indicator asks for them.
SeriesCache::SeriesCache(const Candles& candles) : candles_(candles), close_(closes(candles)) {}

// Checks the operand against the vocabulary, then answers from the cache or computes. An offset in
// "ago" is not looked at here, so operands that differ only in it share one series.
std::shared_ptr<const Series> SeriesCache::get(const Json& operand) {
  if (!operand.is_object()) throw ValueError("rule operand must be an object");
  const Json* ind = member(operand, "ind");
  if (!ind || !ind->is_string()) throw ValueError("rule operand has no indicator name");
  const std::string name = ind->get<std::string>();
  const settings::RuleIndicator* row = settings::rule_indicator(name);
  if (!row) throw ValueError("unknown indicator '" + name + "'");
  // The name is in the vocabulary but has no series. Operand deals with it before turning to the
  // cache.
  if (name == "value") throw ValueError("indicator 'value' is a fixed number, not a series");
  // The vocabulary decides which parameters count. One the indicator does not take is ignored and
  // stays 0 in the key, so a stray n on "price" does not cause a second computation.
  bool has_n = false, has_k = false;
  for (const auto& p : row->params) {
    has_n = has_n || p.key == "n";
    has_k = has_k || p.key == "k";
  }
  int n = 0;
  double k = 0;
  if (has_n) {
    const Json* v = member(operand, "n");
    auto d = v ? finite_number(*v) : std::nullopt;
    if (!d) throw ValueError("rule operand " + name + " needs n, a whole number of at least 1");
    // The cast to int below is reached only once the length has been accepted.
    if (!is_length(*d))
      throw ValueError("rule operand " + name + " n must be a whole number of at least 1, got " +
                       text::value_text(*v));
    n = static_cast<int>(*d);
  }
  if (has_k) {
    const Json* v = member(operand, "k");
    auto d = v ? finite_number(*v) : std::nullopt;
    if (!d) throw ValueError("rule operand " + name + " needs k, a finite number");
    k = *d;
  }
  auto it = series_.find(Key{name, n, k});
  if (it != series_.end()) return it->second;
  return compute(name, n, k);
}

// Called on a cache miss. The counter goes up once per call, even when a call stores several
// series.
std::shared_ptr<const Series> SeriesCache::compute(const std::string& ind, int n, double k) {
  ++computations_;
  const size_t len = close_.size();
  // Stores under the given name but with this call's n and k, so series that are computed together
  // are found later by a request with the same parameters.
  auto keep = [&](const std::string& name, Series s) {
    auto p = share(std::move(s));
    series_[Key{name, n, k}] = p;
    return p;
  };
  // One calculation yields all three lines. Storing them together means a rule that compares macd
  // with macd_signal computes once.
  if (ind == "macd" || ind == "macd_signal" || ind == "macd_hist") {
    Macd m = macd(close_, 12, 26, 9);
    auto line = keep("macd", std::move(m.line));
    auto signal = keep("macd_signal", std::move(m.signal));
    auto hist = keep("macd_hist", std::move(m.histogram));
    return ind == "macd" ? line : ind == "macd_signal" ? signal : hist;
  }
  if (ind == "bb_upper" || ind == "bb_lower") {
    Bands b = bollinger(close_, n, k);
    auto upper = keep("bb_upper", std::move(b.upper));
    auto lower = keep("bb_lower", std::move(b.lower));
    return ind == "bb_upper" ? upper : lower;
  }
  // Reads one value per candle, so v must be at least as long as the closes.
  auto from_values = [&](const std::vector<double>& v) {
    Series s(len);
    for (size_t i = 0; i < len; ++i) s.set(i, v[i]);
    return s;
  };
  if (ind == "price") return keep(ind, from_values(close_));
  if (ind == "high") return keep(ind, from_values(highs(candles_)));
  if (ind == "low") return keep(ind, from_values(lows(candles_)));
  if (ind == "sma") return keep(ind, sma(close_, n));
  if (ind == "ema") return keep(ind, ema(close_, n));
  if (ind == "highest") return keep(ind, highest_before(highs(candles_), n));
  if (ind == "lowest") return keep(ind, lowest_before(lows(candles_), n));
  if (ind == "vwap") return keep(ind, session_vwap(candles_));
  if (ind == "rsi") return keep(ind, rsi(close_, n));
  if (ind == "adx") return keep(ind, adx(candles_, n));

  // Derived percentages and ratios; absent where a part is absent or a divisor is 0.
  Series out(len);
  auto put = [&](size_t i, double v) { out.set(i, v); };
  if (ind == "atr_pct") {
    // An average range of 3 at a close of 150 gives 2, in percent.
    Series a = atr(candles_, n);
    for (size_t i = 0; i < len; ++i)
      if (a[i] && close_[i] != 0) put(i, 100.0 * *a[i] / close_[i]);
  } else if (ind == "change_pct") {
    // Starts at n so that i - n cannot fall below 0; the first n bars stay absent, and so does the
    // whole series when n reaches its length. With n = 1, closes of 100 and then 105 give about 5.
    for (size_t i = static_cast<size_t>(n); i < len; ++i)
      if (close_[i - n] != 0) put(i, 100.0 * (close_[i] / close_[i - n] - 1.0));
  } else if (ind == "dist_sma_pct") {
    Series m = sma(close_, n);
    for (size_t i = 0; i < len; ++i)
      if (m[i] && *m[i] != 0) put(i, 100.0 * (close_[i] / *m[i] - 1.0));
  } else if (ind == "volume_ratio") {
    std::vector<double> vol = volumes(candles_);
    Series m = sma(vol, n);
    // A plain ratio, not a percentage: a volume of 300 against an average of 200 gives 1.5.
    for (size_t i = 0; i < len; ++i)
      if (m[i] && *m[i] > 0) put(i, vol[i] / *m[i]);
  } else {
    // Nothing was computed, so the count made on entry is taken back before the throw.
    --computations_;
    throw ValueError("unknown indicator '" + ind + "'");  // in the vocabulary, not here
  }
  return keep(ind, std::move(out));
}

Operand::Operand(const Json& operand, SeriesCache& cache) {
  if (!operand.is_object()) throw ValueError("rule operand must be an object");
  const Json* ind = member(operand, "ind");
  // Must come before the cache, which refuses "value". A fixed number is the same on each bar, so
  // "ago" is not read for it.
  if (ind && ind->is_string() && ind->get<std::string>() == "value") {
    const Json* v = member(operand, "v");
    auto d = v ? finite_number(*v) : std::nullopt;
    if (!d) throw ValueError("rule operand value needs v, a finite number");
    constant_ = *d;
    return;
  }
  series_ = cache.get(operand);
  const Json* ago = member(operand, "ago");
  if (ago && !ago->is_null()) {
    auto d = finite_number(*ago);
    // Rejects fractions and negatives; a negative offset would let a rule read later candles.
    if (!d || *d != std::floor(*d) || *d < 0)
      throw ValueError("rule operand ago must be a whole number of at least 0, got " +
                       text::value_text(*ago));
    // Any offset past every candle list reads nothing, as a huge one would.
    ago_ = static_cast<int64_t>(std::min(*d, 1e15));
  }
}

std::optional<double> Operand::at(int64_t i) const {
  if (constant_) return constant_;
  // With an offset of 3, bar 2 has no value and bar 5 reads bar 2.
  if (i < ago_) return std::nullopt;  // before the first candle (and no overflow)
  return value_at(*series_, i - ago_);
}

Condition::Condition(const Json& condition, SeriesCache& cache)
    : left_(side_of(condition, "left"), cache),
      right_(side_of(condition, "right"), cache),
      op_(Op::kOther) {
  const Json* op = member(condition, "op");
  // A missing or unknown operator raises no error: op_ stays kOther, and the condition is false on
  // each bar.
  if (!op || !op->is_string()) return;
  const std::string& s = op->get_ref<const std::string&>();
  if (s == ">") op_ = Op::kAbove;
  else if (s == "<") op_ = Op::kBelow;
  else if (s == "crosses_above") op_ = Op::kCrossesAbove;
  else if (s == "crosses_below") op_ = Op::kCrossesBelow;
}

bool Condition::true_at(int64_t i) const {
  auto a = left_.at(i), b = right_.at(i);
  // An absent value makes the condition false whichever way it compares, so a rule cannot fire
  // while an indicator has no value yet.
  if (!a || !b) return false;
  switch (op_) {
    case Op::kAbove: return *a > *b;
    case Op::kBelow: return *a < *b;
    case Op::kCrossesAbove:
    case Op::kCrossesBelow: {
      if (i <= 0) return false;  // no previous bar (two fixed numbers never cross anyway)
      auto pa = left_.at(i - 1), pb = right_.at(i - 1);
      if (!pa || !pb) return false;
      // Equality on the previous bar counts as not yet crossed. Going from 10 against 10 to 11
      // against 10 crosses above; going from 11 to 12 against 10 does not, so a cross holds on the
      // bar where it happens and not on those after.
      return op_ == Op::kCrossesAbove ? (*pa <= *pb && *a > *b) : (*pa >= *pb && *a < *b);
    }
    case Op::kOther: break;
  }
  return false;
}

RuleSet::RuleSet(const Json& rule, SeriesCache& cache) {
  // A null rule leaves no sets, so it is never true.
  if (rule.is_null()) return;
  if (!rule.is_array()) throw ValueError("a rule must be a list of sets");
  for (const Json& set : rule) {
    if (!set.is_array()) throw ValueError("a rule set must be a list of conditions");
    // An empty set must not be stored: with no condition to fail, it would hold on each bar.
    if (set.empty()) continue;
    std::vector<Condition> conditions;
    conditions.reserve(set.size());
    for (const Json& c : set) {
      if (!c.is_object()) throw ValueError("a rule condition must be an object");
      conditions.emplace_back(c, cache);
    }
    sets_.push_back(std::move(conditions));
  }
}

bool RuleSet::true_at(int64_t i) const { return which(i).has_value(); }

// Tries the sets in order and returns the first that holds, counted from 1. Empty sets were
// dropped at construction and take no number, so in a rule of an empty set followed by A, A is
// number 1.
std::optional<int> RuleSet::which(int64_t i) const {
  for (size_t s = 0; s < sets_.size(); ++s) {
    bool all = true;
    for (const Condition& c : sets_[s]) {
      if (!c.true_at(i)) {
        all = false;
        break;
      }
    }
    if (all) return static_cast<int>(s + 1);
  }
  return std::nullopt;
}

}  // namespace qm
