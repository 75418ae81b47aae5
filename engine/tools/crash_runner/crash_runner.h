// The crash drill: a paper bot on a fixed candle store, run pass after pass so that a test
// can kill its process at any moment and check what the state file kept. The settings,
// signals and candles are fixed here, so a drill and an uninterrupted reference run step
// the same bars and must end with the same records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/signal_source.h"
#include "common/text/json.h"

namespace qm::crash {

inline constexpr int64_t TF = 3600;          // one-hour candles
inline constexpr int WARM_BARS = 2000;       // stored before the bot's first candle
inline constexpr int RUN_BARS = 1200;        // stepped by a whole drill (a window is cut once)
inline constexpr int64_t FIRST_T = 1'600'000'000 - 1'600'000'000 % TF;
inline const char* const PAIRS[] = {"BTC/USD", "ETH/USD"};

// Opening time of the last candle of the store; the drill ends once it is stepped.
inline constexpr int64_t last_candle_t() { return FIRST_T + (WARM_BARS + RUN_BARS - 1) * TF; }
// The clock of every build: the first candle after the warm-up has just closed.
inline constexpr double build_time() { return static_cast<double>(FIRST_T + (WARM_BARS + 1) * TF) + 1; }

// Futures with leverage 2 and funding, limit entries that may time out, stops, a trail and
// a target; the breakers are off so that trading goes on all through the drill.
Json settings();

// Entries on every fifth candle by time, exits two candles later.
SignalFactory signals();

// Writes WARM_BARS + RUN_BARS seeded synthetic candles for each pair into candles.db of dir.
void fill_store(const std::filesystem::path& dir);

// Builds the paper bot on dir (fresh or resumed) and runs passes, each stepping 1 to
// step_max candles (seeded), until the last stored candle is stepped. After each pass it
// writes "saved <trades> <equity points> <events>\n" (the rows the file holds) to
// report_fd when that is >= 0. Throws what the runner throws.
void run(const std::filesystem::path& dir, uint64_t seed, int step_max, int report_fd);

// start money - (cash + margin and carried fees of the open positions - the sum of the
// closed trades' pnl + funding paid), from the state file's snapshot and trades: 0 for
// books that balance. Throws ValueError when the file holds no snapshot.
double ledger_gap(const std::filesystem::path& state_file);

}  // namespace qm::crash
