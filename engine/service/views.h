// The answers of the read routes: status, positions, trades, equity, events (from the saved
// state file, never from the running bot), the settings description, the Quick adjust
// preview, the presets, stored candles and the log tail. ReadViews keeps what it parsed
// from the state file and reuses it while the file is unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/clock.h"
#include "engine/core/text/json.h"
#include "engine/service/api_error.h"

namespace qm {

class Service;

// The read side of one bot. Safe to use from many request threads at once; never waits
// for the loop thread (the state file's readers and its writer do not block each other).
class ReadViews {
 public:
  ReadViews(std::string mode, std::filesystem::path data_dir, std::filesystem::path candle_dir,
            const Clock& clock);
  ~ReadViews();

  // GET /status without the loop health members: {mode, ready: false} without a snapshot,
  // else mode, ready, engine, timeframe, pairs, market_mode, equity, cash, start,
  // return_pct, fees_paid, funding_paid, open_positions, resting_orders, max_positions,
  // trades, wins, losses, win_rate, realized_pnl, enough_trades, paused, paused_reason,
  // paused_by_user, peak_equity, breakeven_move, prices, last_t, saved_at.
  Json status();
  // GET /positions: {positions, orders} (empty lists without a snapshot), else also
  // prices and grid.
  Json positions();
  // GET /trades: {trades (newest first, at most limit), count, net_pnl, wins, losses}.
  Json trades(int64_t limit);
  // GET /equity: {equity (the newest `limit` points, oldest first), now, start}.
  Json equity(int64_t limit);
  // GET /events: {events (the newest `limit`, newest first)}.
  Json events(int64_t limit);

  // What one save of the state file gives the views (views.cc).
  struct Parsed;

 private:
  struct Cache;
  std::shared_ptr<const Parsed> parsed();

  std::string mode_;
  std::filesystem::path state_path_;
  std::filesystem::path candle_dir_;
  const Clock& clock_;
  std::unique_ptr<Cache> cache_;
};

// The route answers over a service (its mode, folders and loop health). A state file that
// is locked for more than 5 seconds or damaged throws (answered 500).
Json status_payload(Service& svc);  // ReadViews::status() followed by loop_info()
Json positions_payload(Service& svc);
Json trades_payload(Service& svc, int64_t limit);
Json equity_payload(Service& svc, int64_t limit);
Json events_payload(Service& svc, int64_t limit);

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
