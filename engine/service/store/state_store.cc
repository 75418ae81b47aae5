/*
 * Keeps the bot's state in one SQLite file: the latest snapshot under a fixed key, beside growing
 * tables of trades, equity points, events and order intents. The constructor prepares the file and
 * its tables, load() gives back the snapshot at a start, and save() writes a step's results and
 * closes settled intents in a single transaction. That shared commit keeps the snapshot and the
 * rows in agreement after a crash. retimed_snapshot() works on the JSON alone and prepares a
 * snapshot for new settings.
 */
#include "engine/service/store/state_store.h"

#include <algorithm>
#include <utility>

#include "engine/core/errors.h"
#include "common/user_files/file_names.h"

namespace qm {
namespace {

// Runs at each open, so every statement must tolerate an existing table. IF NOT EXISTS leaves such
// a table as it is: a column added here does not reach files made earlier. AUTOINCREMENT never
// reuses an id, so ordering by id is ordering by insertion.
constexpr const char* CREATE_TABLES =
    "CREATE TABLE IF NOT EXISTS state (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS trades ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, pair TEXT, side TEXT, engine TEXT, qty REAL, "
    "entry REAL, exit REAL, opened_t INTEGER, closed_t INTEGER, pnl REAL, fees REAL, "
    "reason TEXT);"
    "CREATE TABLE IF NOT EXISTS equity (t INTEGER PRIMARY KEY, equity REAL);"
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, saved_at REAL, msg TEXT);"
    "CREATE TABLE IF NOT EXISTS intents ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, at REAL NOT NULL, order_json TEXT NOT NULL, "
    "txid TEXT, open INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS cancels (txid TEXT PRIMARY KEY, at REAL NOT NULL);";

// StateReader::snapshot() spells this key out in its own query; the two must stay equal.
constexpr const char* SNAPSHOT_KEY = "snapshot";

}  // namespace

std::filesystem::path state_path(const std::filesystem::path& data_dir, Mode mode) {
  return data_dir / files::state_db(mode_word(mode));
}

// ---- StateStore ----

StateStore::StateStore(std::filesystem::path path, const Clock* clock)
    : path_(std::move(path)),
      clock_(clock ? clock : &SystemClock::instance()),
      db_(sqlite::owner_only(path_), sqlite::kReadWrite | sqlite::kCreate, BUSY_TIMEOUT_MS) {
  // WAL: the read views' connections never block this writer, and SQLite itself recovers
  // a file whose writer was killed. It is a property of the file, kept once set.
  db_.exec("PRAGMA journal_mode=WAL");
  // Opened after the journal mode is set, since SQLite cannot switch to WAL inside a transaction.
  // The tables are made together or not at all.
  sqlite::Transaction tx(db_);
  db_.exec(CREATE_TABLES);
  tx.commit();
}

// Nullopt means that no snapshot was ever saved. A damaged one throws instead, so it cannot pass
// for a fresh start.
std::optional<Json> StateStore::load() {
  auto st = db_.prepare("SELECT v FROM state WHERE k = ?1");
  st.bind(1, SNAPSHOT_KEY);
  if (!st.step()) return std::nullopt;
  Json snap;
  try {
    snap = text::parse(st.column_text(0));
  } catch (const Json::parse_error& e) {
    throw ValueError(path_.string() + ": the saved snapshot is not JSON (" + e.what() + ")");
  }
  if (!snap.is_object())
    throw ValueError(path_.string() + ": the saved snapshot is not a JSON object");
  return snap;
}

// Opens no transaction of its own: save() and put_snapshot() call it inside theirs. The key is the
// primary key, so each write replaces the one row.
void StateStore::write_snapshot(const Json& snapshot) {
  auto st = db_.prepare("INSERT OR REPLACE INTO state (k, v) VALUES (?1, ?2)");
  st.bind(1, SNAPSHOT_KEY).bind(2, text::dump(snapshot));
  st.run();
}

void StateStore::save(const Json& snapshot, const std::vector<Trade>& trades,
                      const EquityPoints& equity, const std::vector<std::string>& events,
                      const std::vector<int64_t>& settled_intents) {
  // Everything below shares one commit. If the process dies before it, the intents stay open and
  // the old snapshot stands, so the next start still finds the orders to look into.
  sqlite::Transaction tx(db_);
  if (!settled_intents.empty()) {
    auto st = db_.prepare("UPDATE intents SET open = 0 WHERE id = ?1");
    for (int64_t id : settled_intents) {
      st.bind(1, id);
      st.run();
      // SQLite refuses new bindings on a statement that has run until it is reset.
      st.reset();
    }
  }
  write_snapshot(snapshot);
  if (!trades.empty()) {
    // Trades are appended with fresh ids and no check for duplicates, so a caller must hand over
    // each trade once.
    auto st = db_.prepare(
        "INSERT INTO trades (pair, side, engine, qty, entry, exit, opened_t, closed_t, pnl, "
        "fees, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    for (const Trade& t : trades) {
      st.bind(1, t.pair).bind(2, to_text(t.side)).bind(3, to_text(t.engine));
      st.bind(4, t.qty).bind(5, t.entry).bind(6, t.exit);
      st.bind(7, t.opened_t).bind(8, t.closed_t);
      st.bind(9, t.pnl).bind(10, t.fees).bind(11, t.reason);
      st.run();
      st.reset();
    }
  }
  if (!equity.empty()) {
    // Keyed by time, so a later point replaces an earlier one: 100 and then 101 at the same t
    // leaves 101.
    auto st = db_.prepare("INSERT OR REPLACE INTO equity (t, equity) VALUES (?1, ?2)");
    for (const auto& [t, e] : equity) {
      st.bind(1, t).bind(2, e);
      st.run();
      st.reset();
    }
  }
  if (!events.empty()) {
    // Read once, so all messages of one save carry the same time; their ids keep the order.
    const double saved_at = clock_->now();
    auto st = db_.prepare("INSERT INTO events (saved_at, msg) VALUES (?1, ?2)");
    for (const std::string& msg : events) {
      st.bind(1, saved_at).bind(2, msg);
      st.run();
      st.reset();
    }
  }
  tx.commit();
}

// Replaces the snapshot and leaves trades, equity, events and intents as they are.
void StateStore::put_snapshot(const Json& snapshot) {
  sqlite::Transaction tx(db_);
  write_snapshot(snapshot);
  tx.commit();
}

// Has SQLite copy the write-ahead log into the main file and cut the log to zero bytes, the
// folding that move_aside() expects of its caller.
void StateStore::checkpoint() { db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

std::vector<Trade> StateStore::trades() {
  auto st = db_.prepare(
      "SELECT pair, side, engine, qty, entry, exit, opened_t, closed_t, pnl, fees, reason "
      "FROM trades ORDER BY id");
  std::vector<Trade> out;
  while (st.step()) {
    Trade t;
    t.pair = st.column_text(0);
    // Reads back the words save() wrote with to_text(); the column numbers follow the SELECT list
    // above.
    t.side = parse_side(st.column_text(1), "trade side");
    t.engine = parse_engine(st.column_text(2), "trade engine");
    t.qty = st.column_double(3);
    t.entry = st.column_double(4);
    t.exit = st.column_double(5);
    t.opened_t = st.column_int64(6);
    t.closed_t = st.column_int64(7);
    t.pnl = st.column_double(8);
    t.fees = st.column_double(9);
    t.reason = st.column_text(10);
    out.push_back(std::move(t));
  }
  return out;
}

EquityPoints StateStore::equity() {
  auto st = db_.prepare("SELECT t, equity FROM equity ORDER BY t");
  EquityPoints out;
  while (st.step()) out.emplace_back(st.column_int64(0), st.column_double(1));
  return out;
}

std::vector<std::string> StateStore::events(int64_t n) {
  std::vector<std::string> out;
  // Needed because SQLite would take a negative LIMIT as every row.
  if (n <= 0) return out;
  auto st = db_.prepare("SELECT msg FROM events ORDER BY id DESC LIMIT ?1");
  st.bind(1, n);
  while (st.step()) out.push_back(st.column_text(0));
  // The query has to run newest first to pick the last n, while callers get them oldest first: of
  // ids 1 to 5 with n = 2 it reads 5, 4 and answers 4, 5.
  std::reverse(out.begin(), out.end());
  return out;
}

// Answers a copy with the new settings and with the progress tied to candle times emptied; the
// rest, such as the broker's cash, is carried over. All refusals come before the copy, and the
// input is never changed.
Json retimed_snapshot(const Json& snapshot, const Json& new_cfg) {
  if (!snapshot.is_object()) throw ValueError("the saved snapshot is not an object");
  auto engine = snapshot.find("engine");
  if (engine == snapshot.end() || !engine->is_object())
    throw ValueError("the saved snapshot has no engine state");
  // A missing key, a null and an empty list or object all count as nothing held.
  auto held = [&](const char* key) {
    auto it = engine->find(key);
    return it != engine->end() && !it->empty();
  };
  if (held("positions") || held("pending"))
    throw ValueError("the bot holds open positions or orders");
  auto broker = snapshot.find("broker");
  // A snapshot without a broker object passes, as it has no tracked orders to lose.
  if (broker != snapshot.end() && broker->is_object()) {
    auto tracked = broker->find("tracked");
    if (tracked != broker->end() && !tracked->empty())
      throw ValueError("the bot has orders on the exchange");
  }
  Json out = snapshot;
  out["cfg"] = new_cfg;
  // With no last_t left, last_step_prices() looks up each pair without an upper time.
  out["last_t"] = Json::object();
  out["engine"]["grid_state"] = Json::object();
  out["engine"]["dca_cycle_done"] = Json::object();
  return out;
}

}  // namespace qm
