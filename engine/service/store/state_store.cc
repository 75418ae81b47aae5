#include "engine/service/store/state_store.h"

#include <algorithm>
#include <utility>

#include "engine/core/errors.h"
#include "common/user_files/file_names.h"

namespace qm {
namespace {

constexpr const char* kCreateTables =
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
    "txid TEXT, open INTEGER NOT NULL DEFAULT 1);";

constexpr const char* kSnapshotKey = "snapshot";

// Checked int64 arithmetic: bar positions and times may come from a saved file.
int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw ValueError("bar time or index out of range");
  return r;
}
int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) throw ValueError("bar time or index out of range");
  return r;
}
int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw ValueError("bar time or index out of range");
  return r;
}

void check_tf(int64_t tf) {
  if (tf <= 0) throw ValueError("candle length must be above 0 seconds");
}

// The pair's window in the engine, or an empty one.
const Candles& window_of(const Engine& eng, const std::string& pair) {
  static const Candles kEmpty;
  auto it = eng.candles.find(pair);
  return it == eng.candles.end() ? kEmpty : it->second;
}

Json time_map(const OrderedMap<int64_t>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// ---- reading the engine state ----

[[noreturn]] void bad(const std::string& what, const char* why) {
  throw ValueError("saved engine state: " + what + " " + why);
}

const Json& need(const Json& state, std::string_view key) {
  auto it = state.find(key);
  if (it == state.end()) bad(std::string(key), "is missing");
  return *it;
}

int64_t whole(const Json& v, const std::string& what) {
  auto n = text::whole_number(v);
  if (!n) bad(what, "must be a whole number");
  return *n;
}

double num(const Json& v, const std::string& what) {
  auto d = text::number(v);
  if (!d) bad(what, "must be a number");
  return *d;
}

OrderedMap<int64_t> whole_map(const Json& v, const std::string& what) {
  if (!v.is_object()) bad(what, "must be an object");
  OrderedMap<int64_t> out;
  for (auto it = v.begin(); it != v.end(); ++it)
    out[it.key()] = whole(it.value(), what + " " + it.key());
  return out;
}

// An optional list or object member: absent reads as empty, any other type is refused.
const Json* member(const Json& state, const char* key, bool list) {
  auto it = state.find(key);
  if (it == state.end()) return nullptr;
  if (list ? !it->is_array() : !it->is_object()) bad(key, list ? "must be a list" : "must be an object");
  return &*it;
}

}  // namespace

void check_mode(std::string_view mode) {
  if (mode != "paper" && mode != "live")
    throw ValueError("mode must be 'paper' or 'live', not '" + std::string(mode) + "'");
}

std::filesystem::path state_path(const std::filesystem::path& data_dir, std::string_view mode) {
  check_mode(mode);
  return data_dir / files::state_db(mode);
}

// ---- StateStore ----

StateStore::StateStore(std::filesystem::path path, const Clock* clock)
    : path_(std::move(path)),
      clock_(clock ? clock : &SystemClock::instance()),
      db_(path_.string(), sqlite::kReadWrite | sqlite::kCreate, kBusyTimeoutMs) {
  // WAL: the read views' connections never block this writer, and SQLite itself recovers
  // a file whose writer was killed. It is a property of the file, kept once set.
  db_.exec("PRAGMA journal_mode=WAL");
  sqlite::Transaction tx(db_);
  db_.exec(kCreateTables);
  tx.commit();
}

std::optional<Json> StateStore::load() {
  auto st = db_.prepare("SELECT v FROM state WHERE k = ?1");
  st.bind(1, kSnapshotKey);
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

void StateStore::write_snapshot(const Json& snapshot) {
  auto st = db_.prepare("INSERT OR REPLACE INTO state (k, v) VALUES (?1, ?2)");
  st.bind(1, kSnapshotKey).bind(2, text::dump(snapshot));
  st.run();
}

void StateStore::save(const Json& snapshot, const std::vector<Trade>& trades,
                      const EquityPoints& equity, const std::vector<std::string>& events,
                      const std::vector<int64_t>& settled_intents) {
  sqlite::Transaction tx(db_);
  if (!settled_intents.empty()) {
    auto st = db_.prepare("UPDATE intents SET open = 0 WHERE id = ?1");
    for (int64_t id : settled_intents) {
      st.bind(1, id);
      st.run();
      st.reset();
    }
  }
  write_snapshot(snapshot);
  if (!trades.empty()) {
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
    auto st = db_.prepare("INSERT OR REPLACE INTO equity (t, equity) VALUES (?1, ?2)");
    for (const auto& [t, e] : equity) {
      st.bind(1, t).bind(2, e);
      st.run();
      st.reset();
    }
  }
  if (!events.empty()) {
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

void StateStore::put_snapshot(const Json& snapshot) {
  sqlite::Transaction tx(db_);
  write_snapshot(snapshot);
  tx.commit();
}

void StateStore::checkpoint() { db_.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }

std::vector<Trade> StateStore::trades() {
  auto st = db_.prepare(
      "SELECT pair, side, engine, qty, entry, exit, opened_t, closed_t, pnl, fees, reason "
      "FROM trades ORDER BY id");
  std::vector<Trade> out;
  while (st.step()) {
    Trade t;
    t.pair = st.column_text(0);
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
  if (n <= 0) return out;
  auto st = db_.prepare("SELECT msg FROM events ORDER BY id DESC LIMIT ?1");
  st.bind(1, n);
  while (st.step()) out.push_back(st.column_text(0));
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- bar index and candle time ----

int64_t time_of(const Candles& cs, int64_t i, int64_t tf) {
  check_tf(tf);
  const int64_t n = static_cast<int64_t>(cs.size());
  if (n == 0) return mul(i, tf);
  if (i >= 0 && i < n) return cs[static_cast<size_t>(i)].t;
  if (i < 0) return add(cs.front().t, mul(i, tf));
  return add(cs.back().t, mul(sub(i, n) + 1, tf));
}

int64_t index_of(const Candles& cs, int64_t t, int64_t tf) {
  check_tf(tf);
  const int64_t n = static_cast<int64_t>(cs.size());
  if (n == 0) return 0;
  auto it = std::lower_bound(cs.begin(), cs.end(), t,
                             [](const Candle& c, int64_t v) { return c.t < v; });
  if (it != cs.end() && it->t == t) return it - cs.begin();
  const int64_t first = cs.front().t;
  if (t < first) return -floor_div(add(sub(first, t), tf - 1), tf);
  return add(n - 1, floor_div(sub(t, cs.back().t), tf));
}


// ---- the engine's part of the snapshot ----

Json snapshot_engine(const Engine& eng, int64_t tf) {
  check_tf(tf);
  Json s = Json::object();
  s["_next_id"] = eng.next_id;
  s["start_equity"] = eng.start_equity;
  s["peak_equity"] = eng.peak_equity;
  s["paused_reason"] = eng.paused_reason ? Json(*eng.paused_reason) : Json(nullptr);
  s["_day"] = eng.day ? Json(*eng.day) : Json(nullptr);
  s["_day_start_equity"] = eng.day_start_equity;
  s["_trades_today"] = eng.trades_today;
  s["_loss_streak"] = eng.loss_streak;
  s["_last_loss_t"] = time_map(eng.last_loss_t);
  s["_last_stop_out"] = time_map(eng.last_stop_out);
  s["_last_funding_t"] = eng.last_funding_t;
  Json positions = Json::array();
  for (const Position& p : eng.positions) positions.push_back(to_json(p));
  s["positions"] = std::move(positions);
  Json pending = Json::array();
  for (const PendingOrder& o : eng.pending) {
    Json j = to_json(o);
    j["placed_t"] = time_of(window_of(eng, o.pair), o.placed_bar, tf);
    pending.push_back(std::move(j));
  }
  s["pending"] = std::move(pending);
  Json grids = Json::object();
  for (const auto& [pair, g] : eng.grid_state) grids[pair] = to_json(g);
  s["grid_state"] = std::move(grids);
  Json dca = Json::object();
  for (const auto& [pair, i] : eng.dca_cycle_done) dca[pair] = time_of(window_of(eng, pair), i, tf);
  s["dca_cycle_done"] = std::move(dca);
  return s;
}

void restore_engine(Engine& eng, const Json& state, int64_t tf) {
  check_tf(tf);
  if (!state.is_object()) throw ValueError("saved engine state must be an object");
  // Everything is read and checked first; the engine changes only when all of it is good.
  const int64_t next_id = whole(need(state, "_next_id"), "_next_id");
  const double start_equity = num(need(state, "start_equity"), "start_equity");
  const double peak_equity = num(need(state, "peak_equity"), "peak_equity");
  const Json& reason_v = need(state, "paused_reason");
  if (!reason_v.is_null() && !reason_v.is_string()) bad("paused_reason", "must be a text or null");
  const Json& day_v = need(state, "_day");
  std::optional<int64_t> day;
  if (!day_v.is_null()) day = whole(day_v, "_day");
  const double day_start_equity = num(need(state, "_day_start_equity"), "_day_start_equity");
  const int64_t trades_today = whole(need(state, "_trades_today"), "_trades_today");
  const int64_t loss_streak = whole(need(state, "_loss_streak"), "_loss_streak");
  OrderedMap<int64_t> last_loss_t = whole_map(need(state, "_last_loss_t"), "_last_loss_t");
  OrderedMap<int64_t> last_stop_out = whole_map(need(state, "_last_stop_out"), "_last_stop_out");
  const int64_t last_funding_t = whole(need(state, "_last_funding_t"), "_last_funding_t");

  std::vector<Position> positions;
  if (const Json* list = member(state, "positions", true))
    for (const Json& p : *list) positions.push_back(position_from_json(p));

  std::vector<PendingOrder> pending;
  if (const Json* list = member(state, "pending", true)) {
    for (const Json& j : *list) {
      if (!j.is_object()) bad("pending order", "must be an object");
      Json fields = j;
      auto t = fields.find("placed_t");
      if (t == fields.end()) bad("pending order", "lacks placed_t");
      const int64_t placed_t = whole(*t, "pending order placed_t");
      fields.erase("placed_t");
      fields["placed_bar"] = 0;  // worked out from placed_t below
      PendingOrder o = order_from_json(fields);
      o.placed_bar = index_of(window_of(eng, o.pair), placed_t, tf);
      pending.push_back(std::move(o));
    }
  }

  OrderedMap<GridLadder> grid_state;
  if (const Json* grids = member(state, "grid_state", false))
    for (auto it = grids->begin(); it != grids->end(); ++it)
      grid_state[it.key()] = grid_ladder_from_json(it.value());

  OrderedMap<int64_t> dca_cycle_done;
  if (const Json* dca = member(state, "dca_cycle_done", false))
    for (auto it = dca->begin(); it != dca->end(); ++it)
      dca_cycle_done[it.key()] =
          index_of(window_of(eng, it.key()), whole(it.value(), "dca_cycle_done " + it.key()), tf);

  eng.next_id = next_id;
  eng.start_equity = start_equity;
  eng.peak_equity = peak_equity;
  eng.paused_reason =
      reason_v.is_null() ? std::nullopt : std::optional<std::string>(reason_v.get<std::string>());
  eng.day = day;
  eng.day_start_equity = day_start_equity;
  eng.trades_today = trades_today;
  eng.loss_streak = loss_streak;
  eng.last_loss_t = std::move(last_loss_t);
  eng.last_stop_out = std::move(last_stop_out);
  eng.last_funding_t = last_funding_t;
  eng.positions = std::move(positions);
  eng.pending = std::move(pending);
  eng.grid_state = std::move(grid_state);
  eng.dca_cycle_done = std::move(dca_cycle_done);
}

Json retimed_snapshot(const Json& snapshot, const Json& new_cfg) {
  if (!snapshot.is_object()) throw ValueError("the saved snapshot is not an object");
  auto engine = snapshot.find("engine");
  if (engine == snapshot.end() || !engine->is_object())
    throw ValueError("the saved snapshot has no engine state");
  auto held = [&](const char* key) {
    auto it = engine->find(key);
    return it != engine->end() && !it->empty();
  };
  if (held("positions") || held("pending"))
    throw ValueError("the bot holds open positions or orders");
  auto broker = snapshot.find("broker");
  if (broker != snapshot.end() && broker->is_object()) {
    auto tracked = broker->find("tracked");
    if (tracked != broker->end() && !tracked->empty())
      throw ValueError("the bot has orders on the exchange");
  }
  Json out = snapshot;
  out["cfg"] = new_cfg;
  out["last_t"] = Json::object();
  out["engine"]["grid_state"] = Json::object();
  out["engine"]["dca_cycle_done"] = Json::object();
  return out;
}

}  // namespace qm
