// The data tool's command line ("Quillmoor candle store"): fetch, record, summary and
// synth over a candle store. The program's main only supplies the real streams, clock and
// exchange client; tests supply their own.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "engine/core/ohlc_source.h"

namespace qm {

struct DataToolEnv {
  std::ostream& out;  // printed results
  std::ostream& err;  // usage errors and failures (log lines go to the log sink)
  Clock& clock;
  std::function<std::unique_ptr<OhlcSource>()> make_source;  // a public exchange client
  std::function<bool()> stop_recording;                      // ends `record`; tests only
};

// A --tf text read as (key, minutes) in order: keys of TIMEFRAMES separated by commas
// (blanks trimmed), or "all" for the four. nullopt names the first unknown key in `bad`.
std::optional<std::vector<std::pair<std::string, int>>> parse_timeframes(const std::string& text,
                                                                         std::string* bad);

// A --pairs text split at commas, blanks trimmed, empty names dropped.
std::vector<std::string> parse_pairs(const std::string& text);

// Runs the tool on a command line (argv[0] is the program name); returns the exit status:
// 0 done, 1 failure or unknown timeframe, 2 bad usage.
int run_data_tool(int argc, const char* const* argv, DataToolEnv& env);

}  // namespace qm
