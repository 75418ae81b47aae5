// Runner: one mode's bot as the service runs it. It holds the settings, the candle windows,
// the trading engine with its broker, the candle store and the state store; it builds or
// resumes the bot, and each pass (tick) downloads candles when due, steps every newly
// closed candle in time order across pairs, trims the windows and saves.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/candle_store.h"
#include "common/clock.h"
#include "common/mode.h"
#include "engine/core/engine.h"
#include "common/log.h"
#include "engine/core/ohlc_source.h"
#include "engine/core/signal_source.h"
#include "common/text/json.h"
#include "engine/service/exchange/kraken.h"
#include "engine/service/live/live_broker_api.h"
#include "engine/service/live/live_engine.h"
#include "engine/service/store/state_store.h"

namespace qm {

// Candles a pair's window keeps, and the length at which it is cut back to that.
inline constexpr int64_t WINDOW_BARS = 2000;
inline constexpr int64_t TRIM_AT = 3000;

// The logger of the runner's event lines and warnings.
inline constexpr const char* LIVE_LOGGER = "quillmoor.live";

class Runner;

// Candle downloads that keep failing: the time of the first failure since the last good
// download (Unix seconds) and the latest failure's text.
struct FetchFailure {
  double since = 0;
  std::string error;
};

// Makes the live bot's broker over the settings, the starting money and the client.
using LiveBrokerMaker =
    std::function<std::unique_ptr<LiveBroker>(const Json& cfg, double cash, KrakenSpot& client)>;

struct RunnerOptions {
  Mode mode = Mode::paper;
  std::optional<Json> cfg{};   // settings in force; none: the saved ones
  std::optional<std::filesystem::path> data_dir{};    // none: the program's folder
  bool fetch = true;           // download candles (false when another process does)
  KrakenSpot* client = nullptr;  // with the user's key; required live; must outlive
  Clock* clock = nullptr;  // decides closed candles, downloads, build event times; none: wall
  std::optional<std::filesystem::path> candle_dir{};  // none: data_dir
  // Where downloads come from: this, else the client, else a public client made on first
  // use. Must outlive the runner.
  OhlcSource* candle_source = nullptr;
  LiveBrokerMaker live_broker{};  // required live
  SignalFactory signals{};        // none: PairSignals
  // Called once the bot is built (fresh or resumed), before the build's save, so that what
  // it changes is saved with the build; an exception fails the construction, saving nothing.
  std::function<void(Runner&)> on_built{};
  // Called after every save that reached the state file (the build's own included).
  std::function<void()> on_saved{};
  // Once set, a pass ends at its next safe point (below) and the public client made here
  // starts no call. Must outlive the runner; none: never.
  const StopSignal* stop = nullptr;
};

class Runner {
 public:
  // Builds the bot (resuming the saved one when the state file holds a snapshot) and saves
  // once. Throws StartRefusal with the user's text when the bot may not start, ValueError
  // for a bad mode or a damaged snapshot, and what the stores throw.
  explicit Runner(RunnerOptions options);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Mode mode() const { return mode_; }
  const Json& cfg() const { return cfg_; }
  Engine& eng() { return *eng_; }
  const Engine& eng() const { return *eng_; }
  // The live engine and broker; nullptr on paper.
  LiveEngine* live_engine() { return live_eng_; }
  LiveBroker* live_broker() { return live_broker_; }
  Broker& broker() { return *broker_; }
  StateStore& state() { return *state_; }
  CandleStore& cstore() { return *cstore_; }
  int tf_min() const { return tf_min_; }
  int64_t tf() const { return tf_; }
  const std::vector<std::string>& pairs() const { return pairs_; }
  // Pair -> opening time of the last candle stepped (pairs since removed included).
  const OrderedMap<int64_t>& last_t() const { return last_t_; }
  const CandleMap& windows() const { return windows_; }
  // Schema keys the saved settings lacked, added with their defaults at this resume.
  const std::vector<std::string>& added_keys() const { return added_keys_; }

  // When the next download is due (Unix seconds). The service sets 0.0 to ask for one on
  // the next pass, or a later time after a failed pass; other threads may read it.
  std::atomic<double> next_fetch{0.0};

  // One pass; returns the number of candles stepped. An error inside the pass (but a failed
  // download, which becomes an event) reaches the caller and the pass saves nothing. Once
  // the stop signal is set the pass asks the exchange nothing more: it ends before the
  // download, the poll, the price check or the sync, whichever comes next, without its
  // save, which the caller's final save() makes; orders it queued wait for the next start.
  int64_t tick();
  // The resume snapshot: version, mode, cfg, last_t, broker, engine, saved_at.
  Json snapshot() const;
  // Stores the snapshot with the engine's new trades, equity points and event lines in one
  // transaction, then logs the event lines and empties the three lists. When the store
  // fails nothing is emptied (they go with the next save) and the error reaches the caller.
  void save();
  // Closes the stores; the runner is not used again.
  void close();
  // "equity $<e> cash $<c> open <n> orders <m>" and " PAUSED: <reason>" when paused; the
  // equity at each pair's newest window close.
  std::string status_line() const;
  // The candles whose t + tf is not later than now.
  Candles closed(const Candles& cs, double now) const;
  // The downloads failing since the last good one (the build's own included); nullopt
  // after a good download or when none failed.
  const std::optional<FetchFailure>& fetch_failure() const { return fetch_failure_; }

 private:
  void build(const std::optional<Json>& snap, const Json& saved_cfg);
  void resume(const Json& snap, const Json& saved_cfg);
  void fetch_candles();
  // The pair's stored candles with from <= t <= until (and closed at now, when given).
  Candles stored(const std::string& pair, int64_t from, int64_t until, std::optional<double> now);
  // For each pair, its stored candles up to until[i], read by a few threads at once, each
  // over a connection of its own (a thread that cannot start leaves its pairs to the
  // others). Throws what reading the first failing pair threw.
  std::vector<Candles> read_windows(const std::vector<std::string>& pairs, const std::vector<int64_t>& until);
  void trim();
  int64_t now_seconds() const;
  bool stopping() const { return stop_ && stop_->requested(); }

  Mode mode_;
  Clock* clock_;
  bool fetch_;
  KrakenSpot* client_;
  OhlcSource* source_;
  std::unique_ptr<KrakenSpot> public_client_;
  LiveBrokerMaker make_live_broker_;
  SignalFactory make_signals_;
  Logger log_{LIVE_LOGGER};
  std::function<void()> on_saved_;
  const StopSignal* stop_;

  std::unique_ptr<CandleStore> cstore_;
  std::unique_ptr<StateStore> state_;
  Json cfg_;
  int tf_min_ = 0;
  int64_t tf_ = 0;
  std::vector<std::string> pairs_;
  OrderedMap<int64_t> last_t_;
  std::vector<std::string> added_keys_;
  std::optional<FetchFailure> fetch_failure_;
  std::vector<std::string> dropped_pairs_;  // listed twice in the saved settings; kept once

  // The engine refers to the windows and the broker, so it is declared (and destroyed) after.
  CandleMap windows_;
  std::unique_ptr<Broker> broker_;
  LiveBroker* live_broker_ = nullptr;
  std::unique_ptr<Engine> eng_;
  LiveEngine* live_eng_ = nullptr;
};

}  // namespace qm
