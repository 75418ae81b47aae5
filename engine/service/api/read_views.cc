// The read views over the state file: status, positions, trades, equity, events.
#include "engine/service/api/read_views.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "engine/core/candle_store.h"
#include "engine/core/engine.h"
#include "engine/core/engine_snapshot.h"
#include "engine/core/errors.h"
#include "engine/core/settings/money.h"
#include "common/text/json.h"
#include "common/text/number_text.h"
#include "engine/service/store/state_reader.h"
#include "common/user_files/file_names.h"

namespace qm {
namespace {

// Which file sits at a path: a reset renames the state file aside and a new one is made,
// so a kept connection must not go on reading the old one.
struct FileId {
  // Stays false for a missing file, so two lookups that both find nothing compare equal.
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

FileId file_id(const std::filesystem::path& path) {
  struct stat st {};
  // A failed stat and anything that is not a regular file both give the default id, the same as no
  // file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_dev, st.st_ino};
}

Json value_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The fallback is for an absent key only. A value that is there but cannot be read as a number
// throws, so a damaged save does not pass as a zero.
double number_or(const Json& obj, const char* key, double fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  auto v = text::number(*it);
  if (!v) throw ValueError(std::string("saved state: ") + key + " is not a number");
  return *v;
}

// Returns a reference into obj, so obj must outlive the result; parse_state keeps the snapshot
// alive for its whole run.
const Json& object_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object())
    throw ValueError(std::string("saved state: ") + key + " is missing or not an object");
  return *it;
}

const Json& list_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array())
    throw ValueError(std::string("saved state: ") + key + " is missing or not a list");
  return *it;
}

Json prices_json(const PriceMap& prices) {
  Json out = Json::object();
  for (const auto& [pair, price] : prices.items()) out[pair] = price;
  return out;
}

// The starting money: the live budget, or the paper starting balance.
Json start_of(Mode mode, const Json& cfg) {
  return value_or_null(cfg, mode == Mode::live ? "live_budget_usd" : "sim_start_balance");
}

}  // namespace

// What one save of the state file gives the views, worked out once per save.
struct ReadViews::Parsed {
  bool has_snapshot = false;
  Json status;     // without the loop health members
  Json positions;  // the whole answer
  // positions written out, by the first request that needs it.
  mutable std::once_flag positions_once;
  // Mutable because it is filled in after the object is already shared as const; positions_once
  // guards the single write.
  mutable std::shared_ptr<const std::string> positions_text;
  std::optional<int64_t> newest_t;  // newest last_t over all pairs
  double equity = 0;                // rounded to 4
  Json start;
};

// One mutex covers both groups, but differently: the kept connections are used while it is held,
// the pooled ones only taken and given back under it, so a slow list read does not hold up the
// other requests.
struct ReadViews::Cache {
  std::mutex mu;
  // The kept connections and what they last saw.
  FileId file;
  std::unique_ptr<StateReader> kept;
  std::unique_ptr<CandleStore> candles;
  int64_t state_version = -1;
  int64_t candle_version = -1;
  std::shared_ptr<const Parsed> parsed;
  // Connections for the reads with a limit, borrowed one per request.
  FileId pool_file;
  std::vector<std::unique_ptr<StateReader>> pool;
};

// Opens no connection; the first read does. state_path_ is built from mode_, so mode_ must stay
// declared before it in the class.
ReadViews::ReadViews(Mode mode, std::filesystem::path data_dir,
                     std::filesystem::path candle_dir, const Clock& clock)
    : mode_(mode),
      state_path_(data_dir / files::state_db(mode_word(mode_))),
      candle_dir_(std::move(candle_dir)),
      clock_(clock),
      cache_(std::make_unique<Cache>()) {}

// Defined here because Cache is complete only in this file, and unique_ptr needs the complete type
// to delete it.
ReadViews::~ReadViews() = default;

namespace {

std::shared_ptr<const ReadViews::Parsed> parse_state(Mode mode,
                                                     std::optional<Json> snapshot,
                                                     const TradeTotals& totals,
                                                     CandleStore& candles);

}  // namespace

// Holds the mutex from the version check to the stored result, so requests arriving together after
// a save parse it once and the rest reuse it.
std::shared_ptr<const ReadViews::Parsed> ReadViews::parsed() {
  Cache& c = *cache_;
  std::lock_guard lock(c.mu);
  // The id is taken before the file is opened. If the file is replaced in between, the stored id
  // is the old one and the next call sees the difference and reopens.
  const FileId id = file_id(state_path_);
  if (!c.kept || id != c.file) {
    c.kept.reset();
    c.parsed.reset();
    c.kept = std::make_unique<StateReader>(state_path_);
    c.file = id;
  }
  if (!c.candles) {
    c.candles = std::make_unique<CandleStore>(candle_dir_);
    c.parsed.reset();
  }
  // Versions are compared only with earlier ones from the same connection: whenever a connection
  // is opened anew, parsed has been dropped above.
  const int64_t sv = c.kept->data_version();
  const int64_t cv = c.candles->data_version();
  if (c.parsed && sv == c.state_version && cv == c.candle_version) return c.parsed;

  // Both reads inside one read transaction, so they see the same save. The versions were
  // read first: a save that lands in between only makes the next request read again.
  std::optional<Json> snapshot;
  TradeTotals totals;
  try {
    c.kept->begin();
    snapshot = c.kept->snapshot();
    if (snapshot) totals = c.kept->trade_totals();
    c.kept->end();
  } catch (...) {
    c.kept.reset();  // a fresh connection next time
    throw;
  }
  // If this throws, the stored versions stay as they were, so the next request reads the save
  // again and does not get the older answer in its place.
  c.parsed = parse_state(mode_, std::move(snapshot), totals, *c.candles);
  c.state_version = sv;
  c.candle_version = cv;
  return c.parsed;
}

namespace {

std::shared_ptr<const ReadViews::Parsed> parse_state(Mode mode,
                                                     std::optional<Json> snapshot,
                                                     const TradeTotals& totals,
                                                     CandleStore& candles) {
  auto p = std::make_shared<ReadViews::Parsed>();
  if (!snapshot) {
    // Without a snapshot has_snapshot stays false, and equity() then answers null for now and
    // start.
    p->status = Json::object({{"mode", mode_text(mode)}, {"ready", false}});
    p->positions = Json::object({{"positions", Json::array()}, {"orders", Json::array()}});
    return p;
  }
  const Json& snap = *snapshot;
  if (!snap.is_object()) throw ValueError("saved state: the snapshot is not an object");
  const Json& cfg = object_at(snap, "cfg");
  const Json& broker = object_at(snap, "broker");
  const Json& engine = object_at(snap, "engine");
  const PriceMap prices = last_step_prices(snap, candles);
  const double equity = equity_of(snap, prices);
  const Json start = start_of(mode, cfg);
  // A missing or unreadable start counts as 0, which makes return_pct 0 below and avoids a
  // division by zero.
  const double start_v = text::number(start).value_or(0.0);
  const Json& positions = list_at(engine, "positions");
  const Json& pending = list_at(engine, "pending");
  const Json reason = value_or_null(engine, "paused_reason");
  // An empty text, null and false mean not paused; a non-empty text means paused.
  const bool paused = reason.is_string() ? !reason.get_ref<const std::string&>().empty()
                                         : !reason.is_null() && reason != false;
  const Json last_t = value_or_null(snap, "last_t");

  Json s = Json::object();
  s["mode"] = mode_text(mode);
  s["ready"] = true;
  s["engine"] = value_or_null(cfg, "entry_engine");
  s["timeframe"] = value_or_null(cfg, "timeframe");
  s["pairs"] = value_or_null(cfg, "pairs");
  s["market_mode"] = value_or_null(cfg, "market_mode");
  s["equity"] = text::round_to(equity, 4);
  s["cash"] = text::round_to(number_or(broker, "cash", 0.0), 4);
  s["start"] = start;
  // A fraction, not a percentage: equity 1050 from a start of 1000 gives 0.05.
  s["return_pct"] = start_v != 0 ? text::round_to(equity / start_v - 1.0, 6) : 0.0;
  s["fees_paid"] = text::round_to(number_or(broker, "fees_paid", 0.0), 4);
  s["funding_paid"] = text::round_to(number_or(broker, "funding_paid", 0.0), 4);
  s["open_positions"] = positions.size();
  s["resting_orders"] = pending.size();
  s["max_positions"] = value_or_null(cfg, "max_positions");
  s["trades"] = totals.count;
  s["wins"] = totals.wins;
  s["losses"] = totals.losses;
  // The cast keeps the division from being cut to a whole number: 3 wins of 7 trades give 0.4286.
  s["win_rate"] = totals.count ? text::round_to(static_cast<double>(totals.wins) /
                                                    static_cast<double>(totals.count), 4)
                               : 0.0;
  s["realized_pnl"] = text::round_to(totals.net_pnl, 4);
  s["enough_trades"] = totals.count >= 30;
  s["paused"] = paused;
  s["paused_reason"] = reason;
  s["paused_by_user"] = reason.is_string() && reason.get_ref<const std::string&>() == USER_PAUSE;
  s["peak_equity"] = value_or_null(engine, "peak_equity");
  auto be = settings::breakeven_move(cfg);
  s["breakeven_move"] = be ? Json(*be) : Json(nullptr);
  s["prices"] = prices_json(prices);
  s["last_t"] = last_t;
  s["saved_at"] = value_or_null(snap, "saved_at");

  Json views = Json::array();
  for (const Json& pos : positions) {
    const Json& pair = pos.contains("pair") ? pos["pair"] : Json();
    // The pair's price from the last step is used when there is one; otherwise the entry price
    // stands in, and 0 if the position has no entry either.
    std::optional<double> price =
        pair.is_string() ? prices.get(pair.get_ref<const std::string&>()) : std::nullopt;
    views.push_back(position_view(pos, price ? *price : number_or(pos, "entry", 0.0)));
  }
  Json orders = Json::array();
  for (const Json& o : pending) {
    if (!o.is_object()) throw ValueError("saved state: a pending order is not an object");
    saved_pending_from_json(o);  // refused as the engine would refuse it on resume
    // txid and pos_id sit inside meta. An order without a meta object still gets a row, with both
    // null.
    const Json meta = o.contains("meta") && o["meta"].is_object() ? o["meta"] : Json::object();
    Json row = Json::object();
    row["pair"] = value_or_null(o, "pair");
    row["side"] = value_or_null(o, "side");
    row["qty"] = value_or_null(o, "qty");
    row["price"] = value_or_null(o, "price");
    row["purpose"] = value_or_null(o, "purpose");
    row["placed_t"] = value_or_null(o, "placed_t");
    row["txid"] = value_or_null(meta, "txid");
    row["pos_id"] = value_or_null(meta, "pos_id");
    orders.push_back(std::move(row));
  }
  Json pos = Json::object();
  pos["positions"] = std::move(views);
  pos["orders"] = std::move(orders);
  // Copied while s still holds the prices: s is moved into the result further down.
  pos["prices"] = s["prices"];
  const Json grid = value_or_null(engine, "grid_state");
  // The parsed ladders are thrown away; the call is there to make a malformed one throw. The
  // answer carries the saved grid as it is, or {} when it is null.
  if (grid.is_object())
    for (const auto& [pair, ladder] : grid.items()) grid_ladder_from_json(ladder);
  pos["grid"] = grid.is_null() ? Json::object() : grid;

  // Keeps the largest time: pairs at 14400 and 28800 give 28800. With no pairs newest_t stays
  // empty, and equity() falls back to the clock.
  if (last_t.is_object()) {
    for (const auto& [pair, t] : last_t.items()) {
      const int64_t v = saved_last_t(t, pair);
      if (!p->newest_t || v > *p->newest_t) p->newest_t = v;
    }
  }
  p->has_snapshot = true;
  p->status = std::move(s);
  p->positions = std::move(pos);
  p->equity = text::round_to(equity, 4);
  p->start = start;
  return p;
}

}  // namespace

// Copies the Json after the mutex is released, which works because a finished Parsed no longer
// changes apart from its guarded text.
Json ReadViews::status() { return parsed()->status; }

Json ReadViews::positions() { return parsed()->positions; }

std::shared_ptr<const std::string> ReadViews::positions_text() {
  std::shared_ptr<const Parsed> p = parsed();
  // Requests that arrive together wait for the first one's text. If writing it throws, the flag
  // stays unset and the next call tries again.
  std::call_once(p->positions_once,
                 [&] { p->positions_text = std::make_shared<const std::string>(text::dump(p->positions)); });
  return p->positions_text;
}

namespace {

// A connection borrowed from the pool for one request and given back afterwards, unless
// the state file was replaced meanwhile.
class Borrowed {
 public:
  Borrowed(std::mutex& mu, FileId& pool_file, std::vector<std::unique_ptr<StateReader>>& pool,
           const std::filesystem::path& path)
      : mu_(mu), pool_file_(pool_file), pool_(pool) {
    id_ = file_id(path);
    {
      std::lock_guard lock(mu_);
      // A changed id empties the pool, since its connections were opened on the file that was
      // there before.
      if (id_ != pool_file_) {
        pool_.clear();
        pool_file_ = id_;
      }
      if (!pool_.empty()) {
        reader_ = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    // Opened outside the lock, so a slow open does not block other requests.
    if (!reader_) reader_ = std::make_unique<StateReader>(path);
  }
  ~Borrowed() {
    if (failed_) return;
    std::lock_guard lock(mu_);
    // Given back only if the pool still belongs to the same file and holds fewer than 8. The 8
    // limits idle connections, not requests at once. A connection not given back is closed when
    // reader_ is destroyed, after the lock is released.
    if (pool_file_ == id_ && pool_.size() < 8) pool_.push_back(std::move(reader_));
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  StateReader& operator*() { return *reader_; }
  StateReader* operator->() { return reader_.get(); }
  void failed() { failed_ = true; }

 private:
  std::mutex& mu_;
  FileId& pool_file_;
  std::vector<std::unique_ptr<StateReader>>& pool_;
  FileId id_;
  std::unique_ptr<StateReader> reader_;
  bool failed_ = false;
};

template <typename F>
Json with_reader(std::mutex& mu, FileId& pool_file,
                 std::vector<std::unique_ptr<StateReader>>& pool,
                 const std::filesystem::path& path, F&& read) {
  // Declared outside the try so the catch can still mark it. After a throw the transaction may be
  // open, so that connection is discarded and not pooled.
  Borrowed r(mu, pool_file, pool, path);
  try {
    r->begin();
    Json out = read(*r);
    r->end();
    return out;
  } catch (...) {
    r.failed();
    throw;
  }
}

}  // namespace

Json ReadViews::trades(int64_t limit) {
  Cache& c = *cache_;
  return with_reader(c.mu, c.pool_file, c.pool, state_path_, [&](StateReader& r) {
    Json out = Json::object();
    out["trades"] = r.trades(limit);
    // Read in the same transaction as the rows, so both describe the same save. The limit is not
    // passed here: the totals do not depend on it.
    const TradeTotals t = r.trade_totals();
    out["count"] = t.count;
    out["net_pnl"] = t.net_pnl;
    out["wins"] = t.wins;
    out["losses"] = t.losses;
    return out;
  });
}

Json ReadViews::equity(int64_t limit) {
  Cache& c = *cache_;
  Json points = with_reader(c.mu, c.pool_file, c.pool, state_path_,
                            [&](StateReader& r) { return r.equity(limit); });
  // Read after the points and in a transaction of its own, so now can come from a later save than
  // the last point.
  auto p = parsed();
  Json out = Json::object();
  out["equity"] = std::move(points);
  if (p->has_snapshot) {
    const int64_t t = p->newest_t ? *p->newest_t : whole_seconds(clock_);
    out["now"] = Json::array({t, p->equity});
    out["start"] = p->start;
  } else {
    out["now"] = nullptr;
    out["start"] = nullptr;
  }
  return out;
}

Json ReadViews::events(int64_t limit) {
  Cache& c = *cache_;
  // Uses a pooled connection and skips parsed(), so a snapshot that cannot be parsed does not stop
  // the events from being read.
  return with_reader(c.mu, c.pool_file, c.pool, state_path_, [&](StateReader& r) {
    return Json::object({{"events", r.events(limit)}});
  });
}

}  // namespace qm
