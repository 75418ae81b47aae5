// The live crash drill: a live bot on a fixed candle store trading on the test exchange,
// run pass after pass so that a test can kill its process at any moment (even while the
// exchange holds back the answer to an order it placed) and check, after a restart, that
// the exchange's orders and the bot's books agree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/text/json.h"
#include "engine/tools/crash_runner/crash_runner.h"

namespace qm::crash {

inline constexpr int LIVE_RUN_BARS = 400;  // stepped by a whole live drill
// The pairs' prices on the test exchange; the stored candles wave gently around them.
inline constexpr double LIVE_PRICES[] = {100.0, 50.0};
inline constexpr double LIVE_BUDGET = 1000.0;

inline constexpr int64_t live_last_candle_t() { return FIRST_T + (WARM_BARS + LIVE_RUN_BARS - 1) * TF; }

// The paper drill's settings on spot with market entries and LIVE_BUDGET.
Json live_settings();

// Writes WARM_BARS + LIVE_RUN_BARS candles per pair around LIVE_PRICES into candles.db.
void fill_live_store(const std::filesystem::path& dir);

struct Exchange {
  std::string url;  // the test exchange, http://127.0.0.1:<port>
  std::string key;
  std::string secret;
};

// Builds the live bot on dir (fresh or resumed: the build settles what a crash left) and
// runs passes of 1 to step_max candles (seeded) until the last stored candle is stepped,
// writing "saved <trades> <equity points> <events>\n" to report_fd after each pass. With
// `settle`, runs instead three passes that step no candle (fills booked, stops placed)
// and returns. Throws what the runner throws.
void run_live(const std::filesystem::path& dir, const Exchange& exchange, uint64_t seed, int step_max,
              int report_fd, bool settle);

}  // namespace qm::crash
