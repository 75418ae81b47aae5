// The backtest tool's command line ("Quillmoor backtester"): runs presets of presets.json,
// with overrides from the command line, on stored or synthetic candles, and prints each
// report, optionally with its trades and event lines, and writes the results as JSON. The
// program's main only supplies the real streams and clock; tests supply their own.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/clock.h"
#include "engine/core/engine.h"
#include "engine/core/records.h"
#include "common/text/json.h"

namespace qm {

struct BacktestToolEnv {
  std::ostream& out;  // reports and results
  std::ostream& err;  // skipped pairs, usage errors and failures
  Clock& clock;       // candle times of synthetic series, run times
  std::optional<std::filesystem::path> presets_file;  // default: presets.json beside the program
  // Set by a caller that ends the process as soon as the tool returns: the last preset's
  // candles and results are then left to the process exit instead of being freed, since
  // the kernel takes a process's memory back in one go, sooner than free() piece by piece.
  bool ends_process = false;
};

// Where the candles of a run come from.
struct CandleSource {
  bool synthetic = false;
  std::optional<std::string> regime;  // one regime kind for the whole synthetic series
  int64_t bars = 2500;
  int64_t seed = 7;
  std::optional<std::filesystem::path> data_dir;  // folder of candles.db
};

struct LoadedCandles {
  CandleMap candles;  // in the record's pair order; empty when no pair has candles
  std::string label;  // where they came from, for the report
};

// Candles of every pair of a valid record at its candle size. Synthetic: the k-th pair
// (from 0) gets a series of `bars` candles with seed + k, labelled "SYNTHETIC <bars> bars"
// (", regime=<kind>" added). Stored: each pair's whole stored series; a pair with fewer than
// 250 candles is left out with a "!! " line on err naming it, its count and the fetch
// command; labelled "REAL Kraken data, <longest span> days".
LoadedCandles load_candles(const Json& cfg, const CandleSource& source, const Clock& clock,
                           std::ostream& err);

// One trade as the tool lists it: opening time, side, pair, entry → exit, return, result,
// holding hours and reason in fixed columns.
std::string trade_line(const Trade& t);

// Runs the tool on a command line (argv[0] is the program name); returns the exit status:
// 0 done, 1 a failure (its message on err) or no preset run at all for want of candles,
// 2 bad usage (one line on err naming the option).
int run_backtest_tool(int argc, const char* const* argv, BacktestToolEnv& env);

}  // namespace qm
