// Where candles come from: the exchange's OHLC call behind an interface, so that the
// candle download can run against the real client or a fake one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/core/market.h"

namespace qm {

class OhlcSource {
 public:
  virtual ~OhlcSource() = default;
  // Candles of `pair` and `interval_min`, oldest first: those after `since` (Unix
  // seconds) when given, else the most recent ones; the last is still forming.
  // Throws when the call fails.
  virtual Candles ohlc(const std::string& pair, int interval_min, std::optional<int64_t> since) = 0;
};

}  // namespace qm
