// The candle download: brings the candle store up to date from an OHLC source, once
// (fetch_history) or at every candle boundary for good (record_forever). Log lines go to
// the logger "quillmoor.data".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/candle_store.h"
#include "common/clock.h"
#include "engine/core/ohlc_source.h"

namespace qm {

// Pair -> candles written, in the order the pairs were first given.
using PairCounts = std::vector<std::pair<std::string, int64_t>>;

// For each pair in order: asks `source` for the candles after the newest stored one (the
// most recent ones on an empty store), drops the last (still forming), upserts the rest
// and logs "<pair> <tf>m: +<n> candles (store now <UTC minute>)". Warns when the first
// candle returned lies more than one candle after the newest stored one (a gap). An
// error of the source or the store ends the call at that pair, earlier pairs staying
// written.
PairCounts fetch_history(CandleStore& store, const std::vector<std::string>& pairs, int tf_min,
                         OhlcSource& source);

// Seconds from `now` to 15 seconds after the next boundary of the candle size, at most
// 3600.
double seconds_to_next_pull(double now, int tf_min);

// Runs fetch_history, logs any error as "fetch failed: <text>" and sleeps on `clock`
// until the next pull, for ever. `stop` (when given) is asked after each sleep and ends
// the loop when it answers true; only tests give one.
void record_forever(CandleStore& store, const std::vector<std::string>& pairs, int tf_min,
                    OhlcSource& source, Clock& clock, const std::function<bool()>& stop = {});

}  // namespace qm
