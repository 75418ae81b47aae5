// The plain-text backtest report: the settings in one header line, trade count, win rate,
// profit factor, drawdown and holding time, the return with its fees, then warning lines
// (too few trades, fees above the profit, big losses behind a high win rate, a pause, a
// profit gone in the held-out quarter) and the regime and hold-out lines.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/backtest.h"
#include "common/text/json.h"

namespace qm::backtest {

// A fraction as a signed percentage with one decimal ("+12.3%", "-5.0%").
std::string fmt_pct(double v);
// The same for a JSON number; anything else as its plain text (null as "None", a text as
// it is, true as "True").
std::string fmt_pct(const Json& v);

// The report of a result of `cfg`: lines joined by a line feed, no final line feed. `name`
// heads it (a preset's display name, a preset key or "custom"); `label` says where the
// candles came from. ValueError when cfg lacks a setting the header reads.
std::string report(std::string_view name, const Json& cfg, const Result& result,
                   std::string_view label);

// True for the report's warning lines: those that begin with "⚠️" or "⏸".
bool is_warning_line(std::string_view line);

}  // namespace qm::backtest
