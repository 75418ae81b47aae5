// POST /backtest: a backtest of the given settings over the stored candles (downloading
// missing history when allowed) or over made-up candles, on the request thread with its
// own engine and candle-store connection, answered ready for the backtest page.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/clock.h"
#include "engine/core/ohlc_source.h"
#include "common/text/json.h"
#include "engine/service/api_error.h"
#include "engine/service/exchange/kraken.h"

namespace qm {

// Stored candles a pair needs to take part.
inline constexpr int64_t BACKTEST_MIN_BARS = 250;
// Equity points answered before thinning.
inline constexpr int64_t BACKTEST_MAX_POINTS = 1500;
// Most made-up candles per pair a request may ask for.
inline constexpr int64_t BACKTEST_MAX_SYNTHETIC_BARS = 100'000;

// Runs the backtest of `body` ({preset, config, set, source, bars, regime, seed}, all
// optional) and answers {label, config, stats, report, warnings, equity (at most 1501
// points), trades, events (last 200), paused, missing, breakeven_move, seconds, candles,
// by_regime?, holdout?}. `downloads` fetches history for short pairs of a stored-candle
// run; null means downloads are off. Stored candles are labelled "REAL Kraken data, <n>
// days", or "TEST EXCHANGE data (made-up prices), <n> days" when the bot's `market` is a
// stand-in. ApiError 400 for an unknown preset, unknown
// settings, a settings refusal, no candles to test, and a synthetic `bars` that is not a
// whole number from 1 to 100,000; ValueError for a `seed` or `regime` it cannot use.
Json run_backtest(const Json& body, const std::filesystem::path& candle_dir,
                  OhlcSource* downloads, const Clock& clock, Market market = Market::kraken);

}  // namespace qm
