/*
 * Keeps candles in an SQLite table and reads them back by pair, candle size and time. Writes are
 * checked in full before a transaction opens, and the methods that return candles check each row
 * again, because the table's column types do not stop odd values put there by other means. Those
 * reads share one column order, t, o, h, l, c, v, which the row helpers rely on. All methods work
 * through the one connection opened by the constructor.
 */
#include "engine/core/candle_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <limits>

#include "common/user_files/key_files.h"
#include "engine/core/errors.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

// The key makes (pair, tf, t) unique, which is what lets INSERT OR REPLACE overwrite a candle. The
// price and volume columns may hold NULL, so reads have to check for it.
constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS candles ("
    "pair TEXT NOT NULL, tf INTEGER NOT NULL, t INTEGER NOT NULL, "
    "o REAL, h REAL, l REAL, c REAL, v REAL, "
    "PRIMARY KEY (pair, tf, t))";

std::string series_name(const std::string& pair, int tf_min) {
  return pair + " " + std::to_string(tf_min) + "m";
}

bool usable(double x) { return std::isfinite(x) && x >= 0; }

void check_candle(const std::string& pair, int tf_min, const Candle& k) {
  const std::array<std::pair<const char*, double>, 5> fields = {
      {{"o", k.o}, {"h", k.h}, {"l", k.l}, {"c", k.c}, {"v", k.v}}};
  for (const auto& [name, value] : fields) {
    if (!usable(value))
      throw ValueError("bad candle " + series_name(pair, tf_min) + " t=" + std::to_string(k.t) +
                       ": " + name + "=" + text::repr(value) +
                       " (prices and volume must be finite and not negative)");
  }
}

// Reads column i as a price or volume; a stored value that is not a finite number is an
// error rather than a silent 0.
double number_column(const sqlite::Statement& st, int i, const std::string& pair, int tf_min) {
  // Asked for a double, SQLite turns NULL or the text 'x' into 0.0, so the stored type has to be
  // tested as well as the value. It is read before the conversion because SQLite leaves the type
  // undefined after one. The error text takes the time from column 0.
  int type = st.column_type(i);
  double v = st.column_double(i);
  if ((type != SQLITE_FLOAT && type != SQLITE_INTEGER) || !std::isfinite(v))
    throw ValueError("candles.db holds a bad row for " + series_name(pair, tf_min) +
                     " t=" + std::to_string(st.column_int64(0)));
  return v;
}

}  // namespace

// path_ is declared before db_ and so is set first; the connection is opened from it. An empty dir
// counts as none given.
CandleStore::CandleStore(const std::optional<std::filesystem::path>& dir)
    : path_((dir && !dir->empty() ? *dir : default_data_dir()) / FILE_NAME),
      db_(sqlite::owner_only(path_), sqlite::kReadWrite | sqlite::kCreate, BUSY_TIMEOUT_MS) {
  // WAL lets readers go on while a writer writes; it is a property of the file, kept once set.
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec(CREATE_TABLE);
}

size_t CandleStore::upsert(const std::string& pair, int tf_min, const Candles& candles) {
  // A separate pass ahead of the transaction, so a bad candle at the end of the list is found
  // before the first row is written.
  for (const Candle& k : candles) check_candle(pair, tf_min, k);
  if (candles.empty()) return 0;
  sqlite::Transaction tx(db_);
  sqlite::Statement st(db_,
                       "INSERT OR REPLACE INTO candles (pair, tf, t, o, h, l, c, v) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // When the list holds the same t twice, the later candle replaces the earlier one, yet both
  // count in the returned size.
  for (const Candle& k : candles) {
    st.bind(1, pair).bind(2, tf_min).bind(3, k.t);
    st.bind(4, k.o).bind(5, k.h).bind(6, k.l).bind(7, k.c).bind(8, k.v);
    st.run();
    // The statement is prepared once and must be reset before it can be bound again for the next
    // candle.
    st.reset();
  }
  tx.commit();
  return candles.size();
}

namespace {

// Expects t in column 0 and o, h, l, c, v in columns 1 to 5. The time's type is checked because an
// INTEGER column still stores 3600.5 as a REAL, which column_int64 would cut to 3600.
Candle candle_row(const sqlite::Statement& st, const std::string& pair, int tf_min) {
  if (st.column_type(0) != SQLITE_INTEGER)
    throw ValueError("candles.db holds a bad row for " + series_name(pair, tf_min) +
                     ": time is not a whole number");
  Candle k;
  k.t = st.column_int64(0);
  k.o = number_column(st, 1, pair, tf_min);
  k.h = number_column(st, 2, pair, tf_min);
  k.l = number_column(st, 3, pair, tf_min);
  k.c = number_column(st, 4, pair, tf_min);
  k.v = number_column(st, 5, pair, tf_min);
  return k;
}

}  // namespace

Candles CandleStore::load(const std::string& pair, int tf_min, int64_t since, int64_t until) {
  // A bound of 0 stands for no bound: the widest one.
  sqlite::Statement st(db_,
                       "SELECT t, o, h, l, c, v FROM candles WHERE pair = ?1 AND tf = ?2 "
                       "AND t >= ?3 AND t <= ?4 ORDER BY t");
  st.bind(1, pair).bind(2, tf_min);
  st.bind(3, since ? since : std::numeric_limits<int64_t>::min());
  st.bind(4, until ? until : std::numeric_limits<int64_t>::max());
  Candles out;
  while (st.step()) out.push_back(candle_row(st, pair, tf_min));
  return out;
}

std::optional<Candle> CandleStore::last_at_or_before(const std::string& pair, int tf_min,
                                                     std::optional<int64_t> until) {
  sqlite::Statement st(db_,
                       "SELECT t, o, h, l, c, v FROM candles WHERE pair = ?1 AND tf = ?2 "
                       "AND t <= ?3 ORDER BY t DESC LIMIT 1");
  // Unlike in load, an until of 0 is a real bound here; only nullopt lifts the limit.
  st.bind(1, pair).bind(2, tf_min).bind(3, until.value_or(std::numeric_limits<int64_t>::max()));
  if (!st.step()) return std::nullopt;
  return candle_row(st, pair, tf_min);
}

int64_t CandleStore::data_version() {
  // Commits made through this same connection leave the number unchanged, and it means something
  // only when compared with an earlier value from the same connection.
  sqlite::Statement st(db_, "PRAGMA data_version");
  st.step();
  return st.column_int64(0);
}

std::optional<int64_t> CandleStore::latest_t(const std::string& pair, int tf_min) {
  sqlite::Statement st(db_, "SELECT MAX(t) FROM candles WHERE pair = ?1 AND tf = ?2");
  st.bind(1, pair).bind(2, tf_min);
  // MAX without GROUP BY gives one row even when nothing matches, with NULL in it, so the NULL
  // test is what detects an empty series.
  if (!st.step() || st.column_is_null(0)) return std::nullopt;
  return st.column_int64(0);
}

std::vector<CandleSeriesInfo> CandleStore::summary() {
  sqlite::Statement st(db_,
                       "SELECT pair, tf, COUNT(*), MIN(t), MAX(t) FROM candles "
                       "GROUP BY pair, tf ORDER BY pair, tf");
  std::vector<CandleSeriesInfo> out;
  while (st.step()) {
    CandleSeriesInfo row;
    row.pair = st.column_text(0);
    row.tf = st.column_int64(1);
    row.count = st.column_int64(2);
    row.first_t = st.column_int64(3);
    row.last_t = st.column_int64(4);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace qm
