// Evaluation of the rule builder's rule sets: a rule is a list of sets, true at a closed
// bar when any one set has every condition true. Each operand's indicator series is
// worked out once per candle list (shared by every condition and offset that asks for
// it) and then read by bar index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/indicators.h"
#include "common/text/json.h"

namespace qm {

// The series of one candle list, by operand key (indicator, n, k). Keeps a reference to
// the candles: they must outlive every get() call (the series it hands out stay valid on
// their own). The three MACD names share one MACD computation.
class SeriesCache {
 public:
  explicit SeriesCache(const Candles& candles);

  // The series of an operand object (its "ind" and, by indicator, "n" and "k"), worked out
  // on first request and kept. ValueError on an unknown indicator ("unknown indicator
  // 'x'"), a missing or unusable n (not a whole number of at least 1) or k (not a finite
  // number).
  std::shared_ptr<const Series> get(const Json& operand);

  // Number of indicator computations made so far (a MACD triple counts once).
  int computations() const { return computations_; }

 private:
  using Key = std::tuple<std::string, int, double>;
  std::shared_ptr<const Series> compute(const std::string& ind, int n, double k);

  const Candles& candles_;
  std::vector<double> close_;
  std::map<Key, std::shared_ptr<const Series>> series_;
  int computations_ = 0;
};

// One side of a condition: a fixed number ("value" with "v") or an indicator series read
// `ago` candles back.
class Operand {
 public:
  // ValueError when "v" of a value operand is missing or not a finite number, when "ago"
  // is not a whole number of at least 0, or as SeriesCache::get.
  Operand(const Json& operand, SeriesCache& cache);

  // The constant whatever i; else the series entry i - ago, nullopt when that lies
  // outside the series or is absent.
  std::optional<double> at(int64_t i) const;

 private:
  std::optional<double> constant_;
  std::shared_ptr<const Series> series_;
  int64_t ago_ = 0;
};

// left op right, op one of ">", "<", "crosses_above", "crosses_below".
class Condition {
 public:
  // ValueError when the condition is not an object or a side is missing or unusable.
  Condition(const Json& condition, SeriesCache& cache);

  // False when either side has no value at i (or, for a cross, at i - 1); an unknown
  // comparison is never true.
  bool true_at(int64_t i) const;

 private:
  enum class Op { kAbove, kBelow, kCrossesAbove, kCrossesBelow, kOther };
  Operand left_, right_;
  Op op_;
};

// A rule: sets of conditions, empty sets dropped.
class RuleSet {
 public:
  // A null (missing) rule gives no sets. ValueError when the rule is not a list of sets
  // or a set not a list of conditions, or as Condition.
  RuleSet(const Json& rule, SeriesCache& cache);

  // Some set has every condition true at i (sets and conditions tried in order, stopping
  // at the first answer). Never true without sets.
  bool true_at(int64_t i) const;

  // The 1-based number of the first set true at i, or nullopt.
  std::optional<int> which(int64_t i) const;

  // Number of (non-empty) sets; the rule counts as present when there is at least one.
  std::size_t size() const { return sets_.size(); }
  explicit operator bool() const { return !sets_.empty(); }

 private:
  std::vector<std::vector<Condition>> sets_;
};

}  // namespace qm
