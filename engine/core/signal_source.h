// What the trading engine asks of one pair's signals at a closed bar: the entry, the exit
// signal, the filters, the trading hours and the ATR for the stop. The engine reads signals
// only through this interface; PairSignals answers it in trading, and tests script it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "engine/core/market.h"
#include "engine/core/records.h"
#include "engine/core/text/json.h"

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

}  // namespace qm
