// The read side of one bot's state file: status, positions, trades, equity and events,
// parsed from the saved state file (never from the running bot). ReadViews keeps what it
// parsed from the state file and reuses it while the file is unchanged: the same
// data_version of both files and the same identity (device and inode; a reset renames the
// file aside) of the state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/mode.h"
#include "common/text/json.h"

namespace qm {

// The read side of one bot. Safe to use from many request threads at once; never waits
// for the loop thread (the state file's readers and its writer do not block each other).
class ReadViews {
 public:
  ReadViews(Mode mode, std::filesystem::path data_dir, std::filesystem::path candle_dir,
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
  // The same written out (text::dump), once per save of the state file and then shared:
  // while the file is unchanged every call answers the same text.
  std::shared_ptr<const std::string> positions_text();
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

  Mode mode_;
  std::filesystem::path state_path_;
  std::filesystem::path candle_dir_;
  const Clock& clock_;
  std::unique_ptr<Cache> cache_;
};

}  // namespace qm
