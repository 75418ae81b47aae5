// Test helper: writes a bot's state file (state_<mode>.db) the way the runner leaves it —
// the four tables, the snapshot row, trades, equity points and event lines — so that the
// read views can be tested and measured without a running bot.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/records.h"
#include "engine/core/sqlite.h"
#include "engine/core/text/json.h"

namespace qm::testing {

class StateFile {
 public:
  explicit StateFile(const std::filesystem::path& path)
      : db_(path.string(), sqlite::kReadWrite | sqlite::kCreate, 5000) {
    db_.exec("PRAGMA journal_mode=WAL");
    db_.exec(
        "CREATE TABLE IF NOT EXISTS state (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS trades (id INTEGER PRIMARY KEY AUTOINCREMENT, pair TEXT,"
        " side TEXT, engine TEXT, qty REAL, entry REAL, exit REAL, opened_t INTEGER,"
        " closed_t INTEGER, pnl REAL, fees REAL, reason TEXT);"
        "CREATE TABLE IF NOT EXISTS equity (t INTEGER PRIMARY KEY, equity REAL);"
        "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " saved_at REAL, msg TEXT);");
  }

  void put_snapshot(const Json& snapshot) {
    auto st = db_.prepare("INSERT OR REPLACE INTO state (k, v) VALUES ('snapshot', ?1)");
    st.bind(1, text::dump(snapshot)).run();
  }

  void add_trade(const Trade& t) {
    auto st = db_.prepare(
        "INSERT INTO trades (pair, side, engine, qty, entry, exit, opened_t, closed_t, pnl,"
        " fees, reason) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    st.bind(1, t.pair).bind(2, to_text(t.side)).bind(3, to_text(t.engine)).bind(4, t.qty);
    st.bind(5, t.entry).bind(6, t.exit).bind(7, t.opened_t).bind(8, t.closed_t);
    st.bind(9, t.pnl).bind(10, t.fees).bind(11, t.reason).run();
  }

  void add_equity(int64_t t, double equity) {
    auto st = db_.prepare("INSERT OR REPLACE INTO equity (t, equity) VALUES (?1, ?2)");
    st.bind(1, t).bind(2, equity).run();
  }

  void add_events(const std::vector<std::string>& lines, double saved_at) {
    sqlite::Transaction tx(db_);
    auto st = db_.prepare("INSERT INTO events (saved_at, msg) VALUES (?1, ?2)");
    for (const auto& line : lines) {
      st.bind(1, saved_at).bind(2, line).run();
      st.reset();
    }
    tx.commit();
  }

  sqlite::Database& db() { return db_; }

 private:
  sqlite::Database db_;
};

// A snapshot of the runner's shape: version, mode, cfg, last_t, broker, engine, saved_at.
inline Json snapshot_json(const std::string& mode, const Json& cfg, const Json& last_t,
                          double cash, const Json& positions = Json::array(),
                          const Json& pending = Json::array(), double saved_at = 1.7e9) {
  Json engine = Json::object();
  engine["_next_id"] = 1;
  engine["start_equity"] = cash;
  engine["peak_equity"] = cash;
  engine["paused_reason"] = nullptr;
  engine["_day"] = nullptr;
  engine["_day_start_equity"] = cash;
  engine["_trades_today"] = 0;
  engine["_loss_streak"] = 0;
  engine["_last_loss_t"] = Json::object();
  engine["_last_stop_out"] = Json::object();
  engine["_last_funding_t"] = 0;
  engine["positions"] = positions;
  engine["pending"] = pending;
  engine["grid_state"] = Json::object();
  engine["dca_cycle_done"] = Json::object();
  Json s = Json::object();
  s["version"] = 1;
  s["mode"] = mode;
  s["cfg"] = cfg;
  s["last_t"] = last_t;
  s["broker"] = Json::object({{"cash", cash}, {"fees_paid", 0.0}, {"funding_paid", 0.0}});
  s["engine"] = std::move(engine);
  s["saved_at"] = saved_at;
  return s;
}

}  // namespace qm::testing
