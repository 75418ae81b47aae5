// What the trading engine asks of one pair's signals at a closed bar: the entry, the exit
// signal, the filters, the trading hours and the ATR for the stop. The engine reads signals
// only through this interface; PairSignalSource answers it from PairSignals in backtests,
// paper and live trading, and tests script it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "engine/core/market.h"
#include "engine/core/records.h"
#include "engine/core/signals.h"
#include "common/text/json.h"

namespace qm {

class SignalSource {
 public:
  virtual ~SignalSource() = default;
  // The side the entry engine signals at bar i, or nullopt.
  virtual std::optional<Side> entry(std::size_t i) const = 0;
  // True when an open position of this side should close on a signal at bar i.
  virtual bool exit_signal(std::size_t i, Side side) const = 0;
  // The trend, volatility and time filters all pass for this side at bar i.
  virtual bool filters_ok(std::size_t i, Side side) const = 0;
  // Bar i opened inside the allowed hours and weekdays.
  virtual bool in_session(std::size_t i) const = 0;
  // The stop's ATR at bar i; nullopt during its warm-up.
  virtual std::optional<double> atr_at(std::size_t i) const = 0;
};

// Builds the signals of one pair over its candle list with the given settings.
using SignalFactory =
    std::function<std::unique_ptr<SignalSource>(const Json& cfg, const Candles& candles)>;

// PairSignals over one candle list, answering in the engine's words. Building it reads the
// settings (ValueError for a missing or mistyped one); an index past its candles is a
// ValueError. Final, with the per-bar answers inline: the engine's step calls them directly
// when a pair's source is of this class.
class PairSignalSource final : public SignalSource {
 public:
  PairSignalSource(const Json& cfg, const Candles& candles) : signals_(cfg, candles) {}
  std::optional<Side> entry(std::size_t i) const override {
    const std::optional<bool> is_long = signals_.entry_long(i);
    if (!is_long) return std::nullopt;
    return *is_long ? Side::kLong : Side::kShort;
  }
  bool exit_signal(std::size_t i, Side side) const override {
    return signals_.exits(i, side == Side::kLong);
  }
  bool filters_ok(std::size_t i, Side side) const override;
  bool in_session(std::size_t i) const override { return signals_.in_session(i); }
  std::optional<double> atr_at(std::size_t i) const override { return signals_.atr_at(i); }
  const PairSignals& signals() const { return signals_; }

 private:
  PairSignals signals_;
};

// The factory of trading: a PairSignalSource per pair.
SignalFactory pair_signals_factory();

}  // namespace qm
