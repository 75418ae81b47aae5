// The answers of the read routes: status, positions, trades, equity, events (from the saved
// state file, never from the running bot), the settings description, the Quick adjust
// preview, the presets, stored candles and the log tail. The read side of the state file,
// ReadViews, is in read_views.h; the routes own one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/text/json.h"
#include "engine/service/api_error.h"
#include "engine/service/api/read_views.h"

namespace qm {

class Service;

// GET /status: the views' status followed by the service's loop health. A state file that
// is locked for more than 5 seconds or damaged throws (answered 500), as for the other
// read views.
Json status_payload(ReadViews& views, const Service& svc);

// GET /config: config, groups, breakeven_move, fee_tiers, timeframes, pairs, engines,
// rule_indicators, rule_ops, rule_limits, rule_scales, min_balance, quick, quick_base,
// glossary (key -> {title, text}).
Json config_payload(const Json& cfg);

// POST /config/quick, which changes nothing: defaults overlaid with current_cfg, then the
// body's `config`, then its slider `positions` applied. Answers {fields (changed members),
// capped, min_balance, base}. ApiError 400 "unknown setting(s): ..." for keys of `config`
// that are no settings, 400 with quick_apply's text when it refuses.
Json quick_payload(const Json& body, const Json& current_cfg);

// GET /presets: {presets: key -> the preset's members plus breakeven_move and
// min_balance of its merged fields (null when refused), order: the keys}. Throws
// ValueError when presets.json cannot be read.
Json presets_payload();

// First values of the query parameters of GET /candles (absent or empty: nullopt).
struct CandleQuery {
  std::optional<std::string> pair;
  std::optional<std::string> tf;
  std::optional<std::string> limit;
};
// GET /candles: {pair, timeframe, candles} with the last `limit` stored candles (default
// 500; 0 or below: all). ApiError 400 "pair is required, e.g. /candles?pair=BTC/USD" and
// "tf must be one of ['15m', '1h', '4h', '1d']"; a limit that is no whole number throws
// ValueError (answered 500).
Json candles_payload(const std::filesystem::path& candle_dir, const CandleQuery& query,
                     std::string_view default_tf);

// GET /logs: {path (null without one), lines}: the last `lines` lines of the last 524,288
// bytes of the log file (invalid UTF-8 replaced); no lines without a path or file.
Json read_log(const std::optional<std::filesystem::path>& path, int64_t lines);

}  // namespace qm
