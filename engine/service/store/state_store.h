// The state file of one mode's bot, state_<mode>.db: the resume snapshot (one JSON row,
// replaced at every save) and the records that only grow (closed trades, equity points,
// event lines). The engine's own part of the snapshot is the engine's (engine_snapshot.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/mode.h"
#include "engine/core/records.h"
#include "common/sqlite.h"
#include "common/text/json.h"

namespace qm {

// Written into every snapshot; not checked when one is read.
inline constexpr int STATE_VERSION = 1;

// data_dir / "state_<mode>.db".
std::filesystem::path state_path(const std::filesystem::path& data_dir, Mode mode);

using EquityPoints = std::vector<std::pair<int64_t, double>>;

// One row of the state file's table `intents`.
struct OrderIntent {
  int64_t id = 0;
  double at = 0;                      // wall time just before the send
  Json order;                         // the order as sent (rounded qty and price, meta kind)
  std::optional<std::string> txid{};  // the exchange's id, once its answer was read
};

class StateStore {
 public:
  static constexpr int BUSY_TIMEOUT_MS = 5000;

  // Opens the file (creating it when missing) in WAL mode with a 5-second lock wait and
  // creates the four tables when missing. `clock` stamps saved_at of event rows and must
  // outlive the store (the wall clock when null). Throws sqlite::Error on a bad file.
  explicit StateStore(std::filesystem::path path, const Clock* clock = nullptr);

  const std::filesystem::path& path() const { return path_; }

  // The snapshot, parsed; nullopt when no snapshot row exists. A row that is not a JSON
  // object is a ValueError.
  std::optional<Json> load();

  // One transaction: replaces the snapshot row, appends the trades in order, inserts or
  // replaces each equity point, appends the event lines with one saved_at for the batch,
  // and closes the given order intents (their outcome is in this snapshot). All of it or,
  // on any failure (rolled back), none of it; the error reaches the caller.
  void save(const Json& snapshot, const std::vector<Trade>& trades, const EquityPoints& equity,
            const std::vector<std::string>& events, const std::vector<int64_t>& settled_intents = {});

  // ---- order intents (state_intents.cc) ----
  // Each live order is recorded here, in a transaction of its own, before it is sent, so
  // that a crash between the send and the next save cannot lose it. An intent stays open
  // until a save whose snapshot holds its outcome closes it; closed rows keep the exchange
  // id the order got, so a later look-up never takes an order seen before for a new one.

  // Records an order about to be sent (the order as the broker tracks it, JSON) at wall
  // time `at`; answers the intent's id. Throws sqlite::Error when it cannot be recorded.
  int64_t open_intent(double at, const Json& order);
  // Notes the exchange id an intent's order got.
  void intent_placed(int64_t id, const std::string& txid);
  // The open intents, oldest first.
  std::vector<OrderIntent> open_intents();
  int64_t open_intent_count();
  // Every exchange id noted on an intent, open or closed.
  std::vector<std::string> intent_txids();
  // Records, in a transaction of its own, that the bot is about to cancel its order txid at
  // wall time `at` (a repeat keeps the first). Throws sqlite::Error when it cannot be recorded.
  void cancel_intent(double at, const std::string& txid);
  // Whether the bot recorded a cancel of txid.
  bool cancel_intended(const std::string& txid);

  // One transaction: writes the snapshot row and nothing else.
  void put_snapshot(const Json& snapshot);

  // Every trade in id order.
  std::vector<Trade> trades();
  // Every equity point, ordered by t.
  EquityPoints equity();
  // The newest n event lines by id, oldest first (none for n <= 0).
  std::vector<std::string> events(int64_t n = 20);

  // Moves everything in the write-ahead log into the database file and empties the log,
  // so that the .db file alone holds the state (before the file is copied or moved).
  void checkpoint();

  // Closes the connection; later calls throw sqlite::Error.
  void close() { db_.close(); }

 private:
  void write_snapshot(const Json& snapshot);

  std::filesystem::path path_;
  const Clock* clock_;
  sqlite::Database db_;
};

// A copy of a saved snapshot for another candle size: cfg replaced, last_t, grid_state and
// dca_cycle_done emptied, everything else kept. ValueError when the engine state holds a
// position or pending order, or the broker tracks an exchange order.
Json retimed_snapshot(const Json& snapshot, const Json& new_cfg);


}  // namespace qm
