// Bar index and candle time: the engine counts bars by index in a pair's candle window,
// while saved state keeps them as candle times so that they survive rebuilt and trimmed
// windows.
#pragma once

#include <cstdint>

#include "engine/core/market.h"

namespace qm {

// ValueError "candle length must be above 0 seconds" for tf <= 0.
void check_candle_length(int64_t tf);

// The candle time of bar i of window cs (candle length tf seconds, > 0): inside the window
// the candle's own time; before it counted back from the first candle, past it counted on
// from the last; i x tf for an empty window. ValueError on overflow and for tf <= 0.
int64_t time_of(const Candles& cs, int64_t i, int64_t tf);

// The reverse: the index of the candle at t; before the window minus the number of whole
// or partial candle lengths to the first candle; otherwise counted from the newest candle
// in whole candle lengths, rounded down (a time in a gap of the data lands here too); 0 for
// an empty window. cs must be ordered by time. ValueError on overflow and for tf <= 0.
int64_t index_of(const Candles& cs, int64_t t, int64_t tf);

}  // namespace qm
