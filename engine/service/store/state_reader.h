// StateReader: a read-only view of a bot's state file (state_<mode>.db) for request
// threads, and the money of a saved snapshot counted by the trading engine's own rules:
// its equity and the view of one saved position at a price.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine.h"
#include "common/sqlite.h"
#include "common/text/json.h"

namespace qm {

class CandleStore;

// Totals over every trade row: count, net_pnl (sum of pnl), wins (pnl > 0), losses
// (count - wins, so a trade of exactly 0 counts as a loss).
struct TradeTotals {
  int64_t count = 0;
  double net_pnl = 0.0;
  int64_t wins = 0;
  int64_t losses = 0;
};

class StateReader {
 public:
  // Opens `path` read-only ("mode=ro", 5-second lock wait) when the file exists; without
  // it every read answers the empty value. Never creates the file. Throws sqlite::Error
  // when an existing file cannot be opened.
  explicit StateReader(const std::filesystem::path& path);
  bool has_file() const { return db_.is_open(); }

  // The resume snapshot, parsed; nullopt without the file or the row. Throws on a row that
  // is not JSON.
  std::optional<Json> snapshot();
  // Trade rows newest first (by id), at most `limit` when it is above 0; each an object
  // id, pair, side, engine, qty, entry, exit, opened_t, closed_t, pnl, fees, reason.
  Json trades(int64_t limit = 0);
  TradeTotals trade_totals();
  // Equity points [t, equity] oldest first: the newest `limit` when it is above 0, else all.
  Json equity(int64_t limit = 0);
  // The newest `limit` event rows, newest first, each {id, saved_at, msg}.
  Json events(int64_t limit = 50);
  // SQLite's data_version of this connection: it changes when another connection commits.
  int64_t data_version();
  // One read transaction around several reads, so they all see the same save: begin()
  // before the first read, end() after the last (end() is safe after a failure too).
  void begin();
  void end();

 private:
  sqlite::Database db_;
};

// A pair's saved last_t: an integer number that int64 holds. Throws ValueError ("saved
// state: last_t of <pair> is not a whole number") for anything else, a float with nothing
// after the point and an unsigned number above the int64 range included.
int64_t saved_last_t(const Json& v, const std::string& pair);

// For each pair of the snapshot's settings, the close of the last stored candle of the
// snapshot's timeframe at or before the pair's last_t (any stored candle without one):
// the prices the bot itself used at its last stepped candle. Pairs without such a candle
// are left out.
PriceMap last_step_prices(const Json& snapshot, CandleStore& store);

// Equity of a saved snapshot at these prices, by the engine's own rule (account_equity)
// over the saved cash and the saved positions, read by the engine's record reader.
// Leverage is the settings' `leverage` in futures mode, else 1. Throws ValueError on a
// malformed snapshot.
double equity_of(const Json& snapshot, const PriceMap& prices);

// A saved position's members followed by price, unrealized (the engine's rule; 4
// decimals), unrealized_pct (6 decimals; 0.0 when qty or entry is 0) and value (qty ×
// price, 4 decimals). ValueError for a position the engine's record reader refuses.
Json position_view(const Json& position, double price);

}  // namespace qm
