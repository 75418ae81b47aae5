/*
 * Builds or resumes a trading bot and drives it pass by pass. The constructor loads the saved
 * snapshot, settles the settings, downloads candles if asked, then lets build fill the windows and
 * make the broker and the engine before the first save. After that tick moves stored candles into
 * the windows, steps the engine over them in time order, trims and saves. The map last_t_ ties
 * these together: it marks how far a pair has been stepped, sets where its window ends at a start
 * and where the next pass begins.
 */
#include "engine/service/bot/runner.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "engine/core/cfg_values.h"
#include "engine/core/errors.h"
#include "engine/core/history.h"
#include "common/program_dir.h"
#include "common/side_by_side.h"
#include "engine/core/settings/record.h"
#include "engine/core/settings/schema.h"
#include "common/text/joined.h"
#include "common/text/number_text.h"

namespace qm {
namespace {

// Changes the letters a to z and leaves other bytes alone, so the result does not depend on the
// locale.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Checks the form but keeps duplicates; build and tick each skip a pair they have already met.
std::vector<std::string> pair_list(const Json& cfg) {
  const Json& v = cfg::get(cfg, "pairs");
  if (!v.is_array()) throw ValueError("setting pairs must be a list of pairs");
  std::vector<std::string> out;
  for (const Json& p : v) {
    if (!p.is_string()) throw ValueError("setting pairs must be a list of pairs");
    out.push_back(p.get<std::string>());
  }
  return out;
}

// A missing key and a value that is no number both throw, so resume never goes on with a made-up
// balance.
double snapshot_number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ValueError(std::string("saved broker lacks ") + key);
  auto v = text::number(*it);
  if (!v) throw ValueError(std::string("saved broker ") + key + " must be a number");
  return *v;
}

// Sets the flag for the lifetime of the guard and clears it afterwards, also on an error.
class ReplayGuard {
 public:
  // A null engine is accepted, as on paper. The step loop in tick writes the flag; the guard's
  // part is the clearing.
  explicit ReplayGuard(LiveEngine* eng) : eng_(eng) {}
  ~ReplayGuard() {
    if (eng_) eng_->replaying = false;
  }
  ReplayGuard(const ReplayGuard&) = delete;
  ReplayGuard& operator=(const ReplayGuard&) = delete;

 private:
  LiveEngine* eng_;
};

}  // namespace

// The order matters: the saved snapshot is read before the settings are chosen, and the settings
// are checked before any broker or engine is made from them.
Runner::Runner(RunnerOptions o)
    : mode_(o.mode),
      clock_(o.clock ? o.clock : &SystemClock::instance()),
      fetch_(o.fetch),
      client_(o.client),
      source_(o.candle_source ? o.candle_source : o.client),
      make_live_broker_(std::move(o.live_broker)),
      make_signals_(o.signals ? std::move(o.signals) : pair_signals_factory()),
      on_saved_(std::move(o.on_saved)),
      stop_(o.stop) {
  // An empty path counts as none given, here and for the candle folder.
  const std::filesystem::path data_dir =
      o.data_dir && !o.data_dir->empty() ? *o.data_dir : program_dir();
  cstore_ = std::make_unique<CandleStore>(o.candle_dir && !o.candle_dir->empty() ? *o.candle_dir
                                                                                  : data_dir);
  state_ = std::make_unique<StateStore>(state_path(data_dir, mode_), clock_);
  std::optional<Json> snap = state_->load();

  // The settings: those given, else the saved ones with any schema key they lack added
  // (first, with its default) and remembered for the resume events.
  Json saved_cfg = Json::object();
  // This copy stays without the added defaults, because build and resume compare the settings in
  // force with what was really saved.
  if (snap) {
    auto it = snap->find("cfg");
    if (it != snap->end()) {
      if (!it->is_object()) throw ValueError("the saved settings are not an object");
      saved_cfg = *it;
    }
  }
  // Settings handed in win over the saved ones as a whole; nothing is merged from the snapshot or
  // added from the schema in that case.
  std::optional<Json> cfg = std::move(o.cfg);
  if (!cfg && snap && snap->contains("cfg")) {
    Json added = Json::object();
    for (const Json& row : settings::SCHEMA()) {
      const std::string& key = row["key"].get_ref<const std::string&>();
      if (!saved_cfg.contains(key)) {
        added[key] = row["default"];
        added_keys_.push_back(key);
      }
    }
    // Saved values follow the added keys. The loop above took just the keys missing here, so no
    // saved value replaces a default.
    for (auto it = saved_cfg.begin(); it != saved_cfg.end(); ++it) added[it.key()] = it.value();
    // A pair the saved settings list twice (allowed once) is kept at its first place only.
    dropped_pairs_ = settings::doubled_pairs(added);
    if (!dropped_pairs_.empty()) {
      // A saved list A, B, A becomes A, B.
      Json once = Json::array();
      for (const Json& p : added["pairs"])
        if (std::find(once.begin(), once.end(), p) == once.end()) once.push_back(p);
      added["pairs"] = once;
      // The saved copy gets the shortened list too; otherwise resume would also report pairs as a
      // changed setting.
      saved_cfg["pairs"] = std::move(once);
    }
    cfg = std::move(added);
  }

  if (!cfg) throw StartRefusal("no saved " + mode_text(mode_) + " settings yet — start with --preset NAME");
  if (!cfg->is_object()) throw ValueError("settings must be an object");
  // These checks come before the download and the broker, so a refused live start has asked the
  // exchange for nothing.
  if (mode_ == Mode::live) {
    if (cfg::text(*cfg, "market_mode") != "spot")
      throw StartRefusal("live trading is spot only — Kraken futures for US customers has no API yet");
    // A negative budget is refused with the same text as zero.
    if (cfg::number(*cfg, "live_budget_usd") <= 0)
      throw StartRefusal(
          "live_budget_usd is 0 — set a budget (e.g. --set live_budget_usd=200) to trade live");
    if (!client_) throw StartRefusal("live mode needs a Kraken client with API keys");
    if (!make_live_broker_) throw ValueError("live mode needs a maker of its live broker");
  }

  cfg_ = std::move(*cfg);
  const std::string timeframe = cfg::text(cfg_, "timeframe");
  std::optional<int> minutes = timeframe_minutes(timeframe);
  if (!minutes) throw ValueError("setting timeframe: unknown candle size '" + timeframe + "'");
  tf_min_ = *minutes;
  // Candle length in seconds: 1h gives 60 minutes and so 3600.
  tf_ = static_cast<int64_t>(tf_min_) * 60;
  pairs_ = pair_list(cfg_);
  // Zero makes the first tick's download due at once, even when the one below succeeds.
  next_fetch = 0.0;

  // A failed download does not stop the start; the bot goes on with the candles already stored. It
  // becomes a log warning because there is no engine yet to take an event line.
  if (fetch_) {
    try {
      fetch_candles();
    } catch (const std::exception& e) {
      if (!stopping()) log_.warning(std::string("candle fetch before start failed: ") + e.what());
    }
  }
  // An exception from build or on_built leaves before this save, so the snapshot is not replaced
  // by that of a half-built bot.
  build(snap, saved_cfg);
  if (o.on_built) o.on_built(*this);
  save();
}

Runner::~Runner() = default;

int64_t Runner::now_seconds() const { return whole_seconds(*clock_); }

// Records a failure and throws it on, leaving the caller to choose: the constructor logs a
// warning, tick writes an event line.
void Runner::fetch_candles() {
  if (!source_) {
    KrakenOptions opts;
    opts.clock = clock_;
    // The client shares the runner's clock and stop signal, so a shutdown reaches its calls too.
    opts.stop = stop_;
    public_client_ = std::make_unique<KrakenSpot>(std::move(opts));
    source_ = public_client_.get();
  }
  try {
    fetch_history(*cstore_, pairs_, tf_min_, *source_);
  } catch (const std::exception& e) {
    // Repeated failures keep the first time and replace the text: failing at 0 and again at 600
    // leaves since at 0.
    const double since = fetch_failure_ ? fetch_failure_->since : clock_->now();
    fetch_failure_ = FetchFailure{since, e.what()};
    throw;
  }
  fetch_failure_.reset();
}

// With 3600-second candles, one opened at 7200 counts as closed from 10800 on, that second
// included.
Candles Runner::closed(const Candles& cs, double now) const {
  Candles out;
  for (const Candle& c : cs)
    if (static_cast<double>(c.t) + static_cast<double>(tf_) <= now) out.push_back(c);
  return out;
}

namespace {

// A pair's stored candles of one size with from <= t <= until, closed at `now` when given.
Candles stored_in(CandleStore& store, const std::string& pair, int tf_min, int64_t tf, int64_t from,
                  int64_t until, std::optional<double> now) {
  // The store treats a bound of 0 as none, so the bounds are applied here as well.
  Candles all = store.load(pair, tf_min, from > 0 ? from : 0, until > 0 ? until : 0);
  Candles out;
  // Both bounds are inclusive. An until of -5 goes to the store as 0, which sets no limit, and it
  // is the test here that then drops the later candles.
  for (const Candle& c : all)
    if (c.t >= from && c.t <= until && (!now || static_cast<double>(c.t) + static_cast<double>(tf) <= *now))
      out.push_back(c);
  return out;
}

// Threads that read the candle windows of a build (the loop thread is one of them).
constexpr size_t WINDOW_READERS = 4;

}  // namespace

Candles Runner::stored(const std::string& pair, int64_t from, int64_t until,
                       std::optional<double> now) {
  return stored_in(*cstore_, pair, tf_min_, tf_, from, until, now);
}

// Entry i of the result belongs to pairs[i], and until must be as long as pairs.
std::vector<Candles> Runner::read_windows(const std::vector<std::string>& pairs,
                                          const std::vector<int64_t>& until) {
  constexpr int64_t FIRST = std::numeric_limits<int64_t>::min();
  // Sized before the readers start, so each writes to its own element and the vector never moves
  // under them.
  std::vector<Candles> out(pairs.size());
  // Six pairs get four readers, two pairs get two.
  const size_t readers = std::min(pairs.size(), WINDOW_READERS);
  // With one pair or none there is nothing to share out, so the runner's own connection does the
  // reading.
  if (readers <= 1) {
    for (size_t i = 0; i < pairs.size(); ++i) out[i] = stored(pairs[i], FIRST, until[i], std::nullopt);
    return out;
  }
  // Reading the stored candles is most of a start, and the pairs do not depend on each
  // other: each reader takes the next pair over a connection of its own. A failure is
  // kept and thrown afterwards in the order of the pairs, as a read one after the other
  // would have thrown the first.
  const std::filesystem::path folder = cstore_->path().parent_path();
  // The outer function makes a reader, the inner one handles a pair. Both refer to locals of this
  // method, so the call must have finished before it returns.
  side_by_side_workers(pairs.size(), readers, [&] {
    return [&, store = std::optional<CandleStore>()](size_t i) mutable {
      // Opened at the reader's first pair and kept for its later ones; a reader that gets no pair
      // opens no connection.
      if (!store) store.emplace(folder);
      out[i] = stored_in(*store, pairs[i], tf_min_, tf_, FIRST, until[i], std::nullopt);
    };
  });
  return out;
}

// Works in a fixed order: last_t_ decides where the windows end, the windows and the broker must
// exist before the engine that refers to them, and resume needs both broker and engine.
void Runner::build(const std::optional<Json>& snap, const Json& saved_cfg) {
  const double now = clock_->now();
  if (snap && saved_cfg.contains("timeframe") && saved_cfg["timeframe"] != cfg_["timeframe"])
    throw StartRefusal("saved state uses a different candle size — reset the state to change it");

  last_t_.clear();
  if (snap && snap->contains("last_t")) {
    const Json& saved = (*snap)["last_t"];
    if (!saved.is_object()) throw ValueError("saved last_t must be an object");
    // Pairs no longer in the settings are kept as well, so one that is added back carries on from
    // its old mark.
    for (auto it = saved.begin(); it != saved.end(); ++it) {
      auto t = text::whole_number(it.value());
      if (!t) throw ValueError("saved last_t " + it.key() + " must be a whole number");
      last_t_[it.key()] = *t;
    }
  }
  constexpr int64_t ALL = std::numeric_limits<int64_t>::max();
  for (const std::string& pair : pairs_) {
    // A saved mark is kept, so candles missed while the bot was off are stepped by the next tick.
    if (last_t_.count(pair)) continue;
    Candles done = stored(pair, std::numeric_limits<int64_t>::min(), ALL, now);
    // Placed one second before the newest closed candle: if that opened at 36000 the mark is
    // 35999, and the first tick steps that candle but none before it. Without candles the mark is
    // one candle length before now.
    last_t_[pair] = done.empty() ? now_seconds() - tf_ : done.back().t - 1;
  }

  windows_.clear();
  std::vector<std::string> window_pairs;  // each pair once, in the order of the settings
  std::vector<int64_t> until;
  for (const std::string& pair : pairs_) {
    if (std::find(window_pairs.begin(), window_pairs.end(), pair) != window_pairs.end()) continue;
    window_pairs.push_back(pair);
    // The window ends at the last stepped candle; tick appends the later ones itself.
    until.push_back(last_t_[pair]);
  }
  std::vector<Candles> read = read_windows(window_pairs, until);
  for (size_t i = 0; i < window_pairs.size(); ++i) {
    Candles& cs = read[i];
    // No engine holds positions in this window yet, so the cut needs no window_trimmed call as in
    // trim.
    if (static_cast<int64_t>(cs.size()) > WINDOW_BARS)
      cs.erase(cs.begin(), cs.end() - WINDOW_BARS);
    windows_[window_pairs[i]] = std::move(cs);
  }

  const double money =
      mode_ == Mode::live ? cfg::number(cfg_, "live_budget_usd") : cfg::number(cfg_, "sim_start_balance");
  if (mode_ == Mode::live) {
    std::unique_ptr<LiveBroker> b = make_live_broker_(cfg_, money, *client_);
    if (!b) throw ValueError("the live broker maker gave no broker");
    // Plain pointers to the live types are kept beside the owning ones; both stay null on paper,
    // which is how the other methods tell the modes apart.
    live_broker_ = b.get();
    live_broker_->intents = state_.get();
    broker_ = std::move(b);
    auto e = std::make_unique<LiveEngine>(cfg_, *live_broker_, windows_, make_signals_, clock_);
    live_eng_ = e.get();
    eng_ = std::move(e);
  } else {
    broker_ = std::make_unique<SimBroker>(cfg_, money);
    eng_ = std::make_unique<Engine>(cfg_, *broker_, windows_, make_signals_);
  }

  const int64_t t = now_seconds();
  if (snap) {
    resume(*snap, saved_cfg);
  } else {
    eng_->log(t, upper(mode_text(mode_)) + " started: " + cfg::text(cfg_, "entry_engine") + " @ " +
                     cfg::text(cfg_, "timeframe") + " on " + text::joined(pairs_) + " with $" +
                     text::fixed(money, 2));
  }
  // Stray orders are looked for after resume has put the tracked orders back into the broker.
  if (live_eng_) {
    if (snap)
      eng_->log(t, "LIVE resumed: " + std::to_string(eng_->positions().size()) + " open, " +
                       std::to_string(live_broker_->tracked.size()) + " orders on Kraken");
    // A build finished during a shutdown leaves strays and unsettled orders to the next.
    if (!stopping()) live_broker_->cancel_strays(*live_eng_);
  }
}

// The broker's part is parsed into locals first, so a damaged one throws before any of the
// broker's values is replaced.
void Runner::resume(const Json& snap, const Json& saved_cfg) {
  const int64_t t = now_seconds();
  for (const std::string& key : added_keys_)
    eng_->log(t, "new setting " + key + " = " + text::py_text(cfg_[key]) +
                     " (added since this run was saved; default)");
  for (const std::string& pair : dropped_pairs_)
    eng_->log(t, "the saved settings listed " + pair + " more than once; the second copy is dropped");

  auto b = snap.find("broker");
  if (b == snap.end() || !b->is_object()) throw ValueError("the saved snapshot has no broker");
  const double cash = snapshot_number(*b, "cash");
  const double fees_paid = snapshot_number(*b, "fees_paid");
  const double funding_paid = snapshot_number(*b, "funding_paid");
  TrackedOrders tracked;
  PairRules pair_info;
  OrderedMap<std::string> entry_ids;
  // A key the snapshot lacks leaves its map empty.
  if (live_broker_) {
    if (b->contains("tracked")) tracked = tracked_from_json((*b)["tracked"]);
    if (b->contains("pair_info")) pair_info = pair_info_from_json((*b)["pair_info"]);
    if (b->contains("entry_ids")) entry_ids = entry_ids_from_json((*b)["entry_ids"]);
  }
  auto engine_state = snap.find("engine");
  if (engine_state == snap.end()) throw ValueError("the saved snapshot has no engine state");
  eng_->restore(*engine_state, tf_);
  // Cash comes from the snapshot, not from the budget or start balance the broker was made with.
  broker_->cash = cash;
  broker_->fees_paid = fees_paid;
  broker_->funding_paid = funding_paid;
  if (live_broker_) {
    live_broker_->tracked = std::move(tracked);
    live_broker_->pair_info = std::move(pair_info);
    live_broker_->entry_ids = std::move(entry_ids);
  }

  std::vector<std::string> changed;
  for (auto it = cfg_.begin(); it != cfg_.end(); ++it) {
    auto old = saved_cfg.find(it.key());
    // The choice yields a temporary that lives as long as this reference. A key not saved counts
    // as null, so an added default is listed as changed too.
    const Json& before = old == saved_cfg.end() ? Json(nullptr) : *old;
    if (before != it.value()) changed.push_back(it.key());
  }
  if (!changed.empty()) {
    std::sort(changed.begin(), changed.end());
    eng_->log(t, "settings changed on restart: " + text::joined(changed));
  }
}

// Polls, steps, checks prices, syncs, trims and saves, in that order.
int64_t Runner::tick() {
  // One reading serves the whole pass; a candle that closes during the download waits for the next
  // one.
  const double now = clock_->now();
  if (stopping()) return 0;
  if (fetch_ && now >= next_fetch.load()) {
    try {
      fetch_candles();
    } catch (const std::exception& e) {
      if (stopping()) return 0;  // cut short by the shutdown: no failure to report
      // The pass goes on with the stored candles after this line.
      eng_->log(now_seconds(), std::string("candle fetch failed: ") + e.what());
    }
  }
  // A stop asked during the poll is not seen until the stepping is done, as the next check comes
  // after it.
  if (live_broker_) {
    if (stopping()) return 0;
    live_broker_->poll(*live_eng_);
  }

  // Append the pair's new closed candles to its window (those past its end: a failed pass
  // may have appended some already), then queue every window candle not yet stepped.
  struct Item {
    // The index is a place in the window, valid while the window is not cut; trim therefore waits
    // until the queue is done.
    int64_t t;
    size_t place;
    std::string pair;
    int64_t index;
  };
  std::vector<Item> queue;
  for (size_t place = 0; place < pairs_.size(); ++place) {
    const std::string& pair = pairs_[place];
    if (std::find(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(place), pair) !=
        pairs_.begin() + static_cast<std::ptrdiff_t>(place))
      continue;  // a pair named twice is stepped once, at its first place
    Candles& window = windows_[pair];
    const int64_t last = last_t_[pair];
    // Starts just after the last stepped candle; the largest mark is not raised, since that would
    // overflow.
    Candles fresh = stored(pair, last == std::numeric_limits<int64_t>::max() ? last : last + 1,
                           std::numeric_limits<int64_t>::max(), now);
    bool appended = false;
    for (const Candle& c : fresh)
      if (window.empty() || c.t > window.back().t) {
        window.push_back(c);
        appended = true;
      }
    // Signals are rebuilt before any step uses the new candles, and once per pair however many
    // were appended.
    if (appended) eng_->rebuild_signals(pair);
    // Finds the first candle later than the mark, which relies on the window being sorted by time.
    // It also picks up candles a failed pass appended but did not step.
    auto first = std::upper_bound(window.begin(), window.end(), last,
                                  [](int64_t v, const Candle& c) { return v < c.t; });
    for (auto it = first; it != window.end(); ++it)
      queue.push_back({it->t, place, pair, it - window.begin()});
  }
  // Two pairs with candles at the same time go in the order of the settings.
  std::sort(queue.begin(), queue.end(), [](const Item& a, const Item& b) {
    return std::tie(a.t, a.place, a.pair, a.index) < std::tie(b.t, b.place, b.pair, b.index);
  });

  int64_t count = 0;
  if (!queue.empty()) {
    const int64_t newest = queue.back().t;
    ReplayGuard guard(live_eng_);
    for (const Item& item : queue) {
      // Candles earlier than the newest time in the queue are replayed. With five missed candles
      // of one pair, the first four are replayed and the fifth is stepped as current.
      if (live_eng_) live_eng_->replaying = item.t < newest;
      eng_->step(item.pair, item.index);
      // The mark moves after the step has returned, so a candle whose step throws is queued again
      // by the next pass.
      last_t_[item.pair] = item.t;
      ++count;
    }
  }

  if (live_eng_) {
    if (stopping()) return count;
    // A pair appears once however many positions it has, and a position whose pair has no window
    // is left out.
    std::vector<std::string> held;
    for (const Position& p : eng_->positions())
      if (windows_.count(p.pair) && std::find(held.begin(), held.end(), p.pair) == held.end())
        held.push_back(p.pair);
    std::sort(held.begin(), held.end());
    if (!held.empty()) live_eng_->watch_prices(live_broker_->tickers(held));
    if (stopping()) return count;
    // Comes last so that it meets what the steps and the price check of this pass have queued.
    live_broker_->sync(*live_eng_);
  }

  // Trimmed before saving, so the snapshot is taken from the engine after its positions were
  // shifted.
  trim();
  save();
  int64_t latest = std::numeric_limits<int64_t>::min();
  for (const auto& [pair, t] : last_t_) latest = std::max(latest, t);
  // A candle opened at 10:00 on 1h is followed by one closing at 12:00, so the download is due at
  // 12:00:10. If no candle arrived the time stays in the past and the next pass tries again.
  if (!last_t_.empty())
    next_fetch = static_cast<double>(latest) + 2.0 * static_cast<double>(tf_) + 10.0;
  return count;
}

void Runner::trim() {
  for (auto& [pair, window] : windows_) {
    // A window of exactly 3000 is left alone; one of 3001 loses 1001 and keeps 2000.
    if (static_cast<int64_t>(window.size()) <= TRIM_AT) continue;
    const int64_t cut = static_cast<int64_t>(window.size()) - WINDOW_BARS;
    window.erase(window.begin(), window.begin() + cut);
    // The engine keeps bar numbers that count from the window's start: after a cut of 1001, bar
    // 2500 is bar 1499.
    eng_->window_trimmed(pair, cut);
  }
}

Json Runner::snapshot() const {
  Json last_t = Json::object();
  for (const auto& [pair, t] : last_t_) last_t[pair] = t;
  Json broker = Json::object();
  broker["cash"] = broker_->cash;
  broker["fees_paid"] = broker_->fees_paid;
  broker["funding_paid"] = broker_->funding_paid;
  // A paper snapshot has no such keys, and resume reads them for a live broker alone.
  if (live_broker_) {
    broker["tracked"] = tracked_to_json(live_broker_->tracked);
    broker["pair_info"] = pair_info_to_json(live_broker_->pair_info);
    broker["entry_ids"] = entry_ids_to_json(live_broker_->entry_ids);
  }
  Json s = Json::object();
  s["version"] = STATE_VERSION;
  s["mode"] = mode_text(mode_);
  s["cfg"] = cfg_;
  s["last_t"] = std::move(last_t);
  s["broker"] = std::move(broker);
  s["engine"] = eng_->snapshot(tf_);
  s["saved_at"] = clock_->now();
  return s;
}

void Runner::save() {
  // The settled intents go in with the snapshot and are cleared below, once the store has returned
  // without an error.
  state_->save(snapshot(), eng_->trades(), eng_->equity_curve(), eng_->events(),
               live_broker_ ? live_broker_->settled_intents : std::vector<int64_t>{});
  if (on_saved_) on_saved_();
  if (live_broker_) live_broker_->settled_intents.clear();
  for (const std::string& line : eng_->drain_events()) log_.info(line);
  eng_->drain_trades();
  eng_->drain_equity_curve();
}

void Runner::close() {
  state_->close();
  cstore_->close();
}

std::string Runner::status_line() const {
  PriceMap prices;
  // A pair with an empty window gets no price here.
  for (const auto& [pair, window] : windows_)
    if (!window.empty()) prices.set(pair, window.back().c);
  std::string s = "equity $" + text::fixed(eng_->equity(prices), 2) + " cash $" +
                  text::fixed(broker_->cash, 2) + " open " +
                  std::to_string(eng_->positions().size()) + " orders " +
                  std::to_string(eng_->pending().size());
  if (eng_->paused_reason()) s += " PAUSED: " + *eng_->paused_reason();
  return s;
}

}  // namespace qm
