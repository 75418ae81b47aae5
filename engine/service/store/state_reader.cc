/*
 * Reads a bot's saved state over a read-only SQLite connection and works out money figures from
 * the JSON snapshot found there. The constructor decides once whether there is a file; the read
 * methods check that first and answer an empty value without one. Callers who need several reads
 * to agree put them between begin() and end(). The free functions take the parsed snapshot instead
 * of the connection: last_step_prices() finds a price for each pair, and equity_of() values the
 * account at such prices. Malformed fields they need end in a ValueError naming the field.
 */
#include "engine/service/store/state_reader.h"

#include <sqlite3.h>

#include <cmath>
#include <initializer_list>
#include <system_error>

#include "engine/core/candle_store.h"
#include "engine/core/engine_snapshot.h"
#include "engine/core/errors.h"
#include "engine/core/market.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

constexpr int BUSY_TIMEOUT_MS = 5000;

// A column as Python's sqlite3 gives it: null, whole number, float or text.
Json column_value(const sqlite::Statement& st, int i) {
  switch (st.column_type(i)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return st.column_int64(i);
    case SQLITE_FLOAT:
      return st.column_double(i);
    default:
      return st.column_text(i);
  }
}

// Every row as an object of the columns under these names, in order.
Json objects(sqlite::Statement& st, std::initializer_list<const char*> names) {
  Json out = Json::array();
  while (st.step()) {
    Json row = Json::object();
    int i = 0;
    // Names and columns are paired by position alone, so the list must follow the SELECT's order;
    // changing one means changing the other.
    for (const char* name : names) row[name] = column_value(st, i++);
    out.push_back(std::move(row));
  }
  return out;
}

// "file:<path>?mode=ro" with the characters a URI path may not hold percent-encoded.
std::string read_only_uri(const std::filesystem::path& path) {
  std::string uri = "file:";
  // Unsigned, so that a byte of 0x80 or more gives a hex index from 0 to 15 and not a negative
  // one. A space (0x20) becomes %20: 0x20 >> 4 is 2 and 0x20 & 15 is 0.
  for (unsigned char ch : path.string()) {
    if (ch == '%' || ch == '?' || ch == '#' || ch <= 0x20 || ch >= 0x7f) {
      static const char* hex = "0123456789ABCDEF";
      uri += '%';
      uri += hex[ch >> 4];
      uri += hex[ch & 15];
    } else {
      uri += static_cast<char>(ch);
    }
  }
  return uri + "?mode=ro";
}

double number_at(const Json& obj, const char* key, const char* where) {
  if (!obj.is_object() || !obj.contains(key))
    throw ValueError(std::string("saved state: ") + where + " lacks " + key);
  auto v = text::number(obj[key]);
  if (!v) throw ValueError(std::string("saved state: ") + where + "." + key + " is not a number");
  return *v;
}

// Answers a reference into obj, which must outlive its use. The check comes first because the
// const operator[] may not be given a missing key.
const Json& member(const Json& obj, const char* key, const char* where) {
  if (!obj.is_object() || !obj.contains(key))
    throw ValueError(std::string("saved state: ") + where + " lacks " + key);
  return obj[key];
}

}  // namespace

StateReader::StateReader(const std::filesystem::path& path) {
  std::error_code ec;
  // A path that cannot be examined counts as no file. db_ then stays closed for this reader's
  // whole life, even if the file appears later; a new reader is needed to see it.
  if (!std::filesystem::is_regular_file(path, ec)) return;
  db_ = sqlite::Database(read_only_uri(path), sqlite::kReadOnly | sqlite::kUri, BUSY_TIMEOUT_MS);
}

std::optional<Json> StateReader::snapshot() {
  if (!has_file()) return std::nullopt;
  sqlite::Statement st(db_, "SELECT v FROM state WHERE k = 'snapshot'");
  if (!st.step()) return std::nullopt;
  return text::parse(st.column_text(0));
}

Json StateReader::trades(int64_t limit) {
  if (!has_file()) return Json::array();
  sqlite::Statement st(db_,
                       "SELECT id, pair, side, engine, qty, entry, exit, opened_t, closed_t, "
                       "pnl, fees, reason FROM trades ORDER BY id DESC LIMIT ?1");
  // SQLite takes a negative LIMIT as no limit, so 0 or less asks for every row.
  st.bind(1, limit > 0 ? limit : int64_t{-1});
  return objects(st, {"id", "pair", "side", "engine", "qty", "entry", "exit", "opened_t",
                      "closed_t", "pnl", "fees", "reason"});
}

TradeTotals StateReader::trade_totals() {
  TradeTotals t;
  if (!has_file()) return t;
  // TOTAL gives 0.0 over no rows where SUM would give null, and CASE without ELSE gives null,
  // which COUNT skips. Trades with a pnl of 5, 0 and -2 answer count 3, net_pnl 3, wins 1 and
  // losses 2.
  sqlite::Statement st(db_,
                       "SELECT COUNT(*), TOTAL(pnl), COUNT(CASE WHEN pnl > 0 THEN 1 END) "
                       "FROM trades");
  if (st.step()) {
    t.count = st.column_int64(0);
    t.net_pnl = st.column_double(1);
    t.wins = st.column_int64(2);
  }
  t.losses = t.count - t.wins;
  return t;
}

Json StateReader::equity(int64_t limit) {
  Json out = Json::array();
  if (!has_file()) return out;
  // The inner query picks the newest points and the outer one turns them back to time order: with
  // t of 1, 2, 3 and a limit of 2 it picks 3, 2 and answers 2, 3.
  sqlite::Statement st(db_,
                       "SELECT t, equity FROM (SELECT t, equity FROM equity ORDER BY t DESC "
                       "LIMIT ?1) ORDER BY t");
  st.bind(1, limit > 0 ? limit : int64_t{-1});
  while (st.step()) out.push_back(Json::array({column_value(st, 0), column_value(st, 1)}));
  return out;
}

Json StateReader::events(int64_t limit) {
  if (!has_file()) return Json::array();
  sqlite::Statement st(db_, "SELECT id, saved_at, msg FROM events ORDER BY id DESC LIMIT ?1");
  // The limit goes in as given, unlike in trades() and equity(): 0 answers no rows.
  st.bind(1, limit);
  return objects(st, {"id", "saved_at", "msg"});
}

// The number has a meaning only when compared with an earlier one from the same connection; 0
// stands for no file.
int64_t StateReader::data_version() {
  if (!has_file()) return 0;
  sqlite::Statement st(db_, "PRAGMA data_version");
  st.step();
  return st.column_int64(0);
}

void StateReader::begin() {
  // A plain BEGIN is deferred: the view is fixed by the first read after it, not by this call.
  if (has_file()) db_.exec("BEGIN");
}

void StateReader::end() {
  // Autocommit is on when no transaction is open, and a COMMIT would then be an error. The check
  // lets end() follow a failure that already rolled back.
  if (has_file() && !sqlite3_get_autocommit(db_.handle())) db_.exec("COMMIT");
}

int64_t saved_last_t(const Json& v, const std::string& pair) {
  // whole_number also takes 7.0, which a saved time never is; it refuses what int64 cannot
  // hold, where get<int64_t>() would wrap a large unsigned number to a negative one.
  const std::optional<int64_t> t = v.is_number_integer() ? text::whole_number(v) : std::nullopt;
  if (!t) throw ValueError("saved state: last_t of " + pair + " is not a whole number");
  return *t;
}

PriceMap last_step_prices(const Json& snapshot, CandleStore& store) {
  PriceMap prices;
  const Json& cfg = member(snapshot, "cfg", "snapshot");
  const Json& tf = member(cfg, "timeframe", "cfg");
  // A timeframe that is not text takes the same path as an unknown one and is refused below.
  auto tf_min = tf.is_string() ? timeframe_minutes(tf.get<std::string>()) : std::nullopt;
  if (!tf_min) throw ValueError("saved state: cfg.timeframe is not a candle size");
  const Json& pairs = member(cfg, "pairs", "cfg");
  if (!pairs.is_array()) throw ValueError("saved state: cfg.pairs is not a list");
  const Json* last_t = snapshot.contains("last_t") ? &snapshot["last_t"] : nullptr;
  for (const Json& p : pairs) {
    if (!p.is_string()) throw ValueError("saved state: cfg.pairs holds a value that is no pair");
    const std::string pair = p.get<std::string>();
    // Left empty when the snapshot has no last_t for the pair; the store is then asked without an
    // upper time.
    std::optional<int64_t> until;
    if (last_t && last_t->is_object() && last_t->contains(pair)) {
      until = saved_last_t((*last_t)[pair], pair);
    }
    if (auto k = store.last_at_or_before(pair, *tf_min, until)) prices.set(pair, k->c);
  }
  return prices;
}

double equity_of(const Json& snapshot, const PriceMap& prices) {
  const Json& broker = member(snapshot, "broker", "snapshot");
  const Json& cfg = member(snapshot, "cfg", "snapshot");
  const Json& engine = member(snapshot, "engine", "snapshot");
  double lev = 1.0;
  if (cfg.contains("market_mode") && cfg["market_mode"] == "futures") {
    lev = number_at(cfg, "leverage", "cfg");
    // Written as a negation so that NaN is refused along with 0 and negative numbers.
    if (!(lev > 0)) throw ValueError("saved state: cfg.leverage must be above 0");
  }
  const double cash = number_at(broker, "cash", "broker");
  if (!member(engine, "positions", "engine").is_array())
    throw ValueError("saved state: engine.positions is not a list");
  return account_equity(cash, saved_positions(engine), lev, prices);
}

Json position_view(const Json& position, double price) {
  // Parsed first, so a record the engine cannot read throws before a view is built. The view
  // itself starts from the saved JSON, which keeps members that Position may not carry.
  const Position p = position_from_json(position);
  const double unreal = p.unrealized(price);
  Json out = position;
  out["price"] = price;
  out["unrealized"] = text::round_to(unreal, 4);
  // A fraction, not multiplied by 100: 5 unrealized on a notional of 200 gives 0.025. The test
  // avoids a division by zero.
  out["unrealized_pct"] = (p.qty != 0 && p.entry != 0) ? text::round_to(unreal / p.notional(), 6) : 0.0;
  out["value"] = text::round_to(p.qty * price, 4);
  return out;
}

}  // namespace qm
