// Service: one bot (paper or live) as the engine process runs it. A loop thread of its own
// builds the bot's Runner, runs its passes on the candle schedule and runs every change
// asked for over HTTP as a command queued to it, between passes, so the runner, its engine,
// broker, exchange client and database connections are touched by that thread alone.
// Request threads read the loop's health (atomics and a lock, never the runner) and queue
// commands through call(); the state file's read side belongs to the routes (api/).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "engine/core/ohlc_source.h"
#include "engine/core/signal_source.h"
#include "common/text/json.h"
#include "engine/service/api_error.h"
#include "engine/service/bot/runner.h"

namespace qm {

// The advice shown for a start problem: null or "" as given; else the first advice whose
// test matches the text in lower case ("live_budget_usd is 0"; "needs a kraken client" or
// "no api key"; "no saved" with "settings"; "missing permissions"; "spot only"); else the
// text unchanged.
std::optional<std::string> friendly_startup(const std::optional<std::string>& text);

// Seconds the loop waits for commands after a pass: next download time minus now, at
// least 30; live at most poll_s; never more than 900.
double pass_wait(double next_fetch, double now, bool live, double poll_s);

struct ServiceOptions {
  Mode mode = Mode::paper;
  std::optional<Json> initial_cfg;     // settings to start with; none: the saved ones
  std::filesystem::path data_dir;      // state file, candle store (by default), log
  bool fetch = true;                   // the runner downloads candles
  std::shared_ptr<KrakenSpot> client;  // exchange client with the user's key (live), or null
  double poll_s = 30.0;                // live: longest wait between passes
  Clock* clock = nullptr;              // SystemClock when null
  std::optional<std::filesystem::path> candle_dir;  // candle store folder; none: data_dir
  bool stay_up = false;                // keep serving and wait when the bot can't start
  double command_timeout = 60.0;       // call()'s wait before it answers 504
  LiveBrokerMaker live_broker;         // the live bot's broker over the client (live)
  Market market = Market::kraken;      // what the exchange address reaches (/status `market`)
  std::string start_command;           // the shell command that starts this bot; "": none
  // Set by stop(); the runner ends its pass at the next safe point once it is set. The
  // program hands the same signal to its exchange clients, so that their calls and waits
  // end too. Must outlive the service; none: the service keeps one of its own.
  StopSignal* stop = nullptr;
  // Tests: candles come from here instead of the exchange (must outlive the service), and
  // signals from this factory instead of PairSignals.
  OhlcSource* candle_source = nullptr;
  SignalFactory signals;
  // Tests: called on the loop thread before every runner build with the settings it is
  // given (none: the saved ones); an exception thrown here fails that build.
  std::function<void(const std::optional<Json>&)> before_build;
  // Tests: called on the loop thread before a reset sets the state file aside; an
  // exception thrown here fails the move.
  std::function<void(const std::filesystem::path&)> before_set_aside;
};

class Service {
 public:
  // Makes the service; the loop thread is made by start().
  explicit Service(ServiceOptions options);
  // Stops the loop (stop()) and joins its thread.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the loop thread and waits up to `wait` seconds for the first build. Answers the
  // start problem known by then when stay_up is off (the program ends with it, status 1);
  // nullopt otherwise, also when the build is still running after the wait.
  std::optional<std::string> start(double wait = 30.0);
  // After start(): waits up to `wait` more seconds for the first build and answers as
  // start() does.
  std::optional<std::string> await_build(double wait);
  // Asks the loop to stop (it sets the stop signal, ends the pass under way at its next
  // safe point, saves and closes the runner) and, unless called on the loop thread, waits
  // up to `wait` seconds for it to end. True when the loop has ended.
  bool stop(double wait = 30.0);
  // True while the loop thread runs.
  bool loop_alive() const { return loop_alive_.load(); }

  Mode mode() const { return options_.mode; }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  // The candle store's folder: candle_dir, else data_dir.
  std::filesystem::path candle_dir() const;
  bool fetch() const { return options_.fetch; }
  const Clock& clock() const { return *clock_; }

  // The bot runs: its last build (or start command) succeeded and no command left it down.
  bool running() const { return running_.load(); }
  // stay_up is set, the bot does not run and the loop thread is alive (also during the
  // first build).
  bool waiting() const;
  // The start problem, or nullopt.
  std::optional<std::string> startup_error() const;
  // The settings the bot runs with, else initial_cfg, else all defaults. A copy.
  Json current_cfg() const;
  // The loop health record: running, waiting, startup_error, startup_problem, last_error,
  // last_tick_at, next_fetch_at, ticks, bars_stepped, fetching, market, fetch_failed_since
  // and fetch_error (the candle downloads failing since then; null after a good one),
  // start_command (null when none), uptime_seconds.
  Json loop_info() const;
  Market market() const { return options_.market; }
  // Seconds since the service was made, rounded to 1 decimal (loop_info's uptime_seconds).
  double uptime_seconds() const;
  // A count that rises after every change a read may show: each write of the state file by
  // the loop thread (saves, a state file set aside) and each change of the loop health
  // record but uptime_seconds. A reader that keeps answers reuses them while it holds.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // The part of version() that a read of the state file may show: it rises with every
  // change but those of the loop health record alone.
  uint64_t state_version() const { return state_version_.load(std::memory_order_acquire); }

  // The exchange client; a request thread may give one to a live bot that waits for a
  // key (then try_start()). The loop thread reads it only when it builds a bot.
  void set_client(std::shared_ptr<KrakenSpot> client);
  bool has_client() const;

  // Runs fn on the loop thread and answers its result. Refuses with 503 (the start advice,
  // else "engine not running") when the bot does not run, unless waiting_ok and waiting();
  // with 504 "the engine is busy (a candle fetch may be running) — try again" when no
  // answer came within `timeout` seconds (default command_timeout; the command still runs
  // later). fn's ApiError comes back unchanged, a start refusal as 400, anything else as
  // 500 "<type>: <message>".
  Json call(std::function<Json()> fn, std::optional<double> timeout = std::nullopt,
            bool waiting_ok = false);
  // call() with the runner handed to fn (tests and developer checks).
  Json call_on_runner(std::function<Json(Runner&)> fn,
                      std::optional<double> timeout = std::nullopt);

  // ---- commands (request threads; refusals are ApiErrors) ----
  // Pauses new entries ("paused by you") unless already paused: {ok, paused, paused_reason, was}.
  Json pause();
  // Clears the pause (and the losing streak): {ok, paused: false, was}. After a pause that
  // was not the user's, the peak equity is set to the equity now.
  Json resume();
  // Asks for a pass at once, with a candle download when downloads are on: {ok}.
  Json tick_now();
  // A settings change (setting key -> value): {ok, changed, config}; while waiting, the
  // start of the bot with current_cfg() overlaid: {ok, changed, config, started}.
  Json patch_config(const Json& patch);
  // Paper only: sets the state file aside and starts a fresh run with the settings
  // overlaid by `patch` (may be empty): {ok, moved_aside, config}; while waiting, the
  // start of the bot as for patch_config.
  Json reset(const Json& patch);
  // After a key was saved: nullopt when the bot is not waiting; else the start answer, or
  // {ok: false, started: false, error} when the start was refused.
  std::optional<Json> try_start();

 private:
  struct Reply;
  struct Entry;
  class CommandQueue;

  // ---- loop thread (service.cc) ----
  void loop();
  // Runs queued commands for up to timeout_s seconds; returns early on a wake-up, a tick
  // request or stop.
  void drain(double timeout_s);
  // While the bot does not run: drains in 1-second steps until stop or a start.
  void wait_for_start();
  void run_pass();
  void final_save();
  // A new runner with these settings (none: the saved ones); on_built runs before its
  // first save. Throws what the construction throws.
  std::unique_ptr<Runner> build(const std::optional<Json>& cfg,
                                std::function<void(Runner&)> on_built = {});
  void set_runner(std::unique_ptr<Runner> runner);
  // The bot is down after a failed restart: no runner, not running, this start problem.
  void set_down(const std::string& error);
  // Publishes the runner's next download time and its failing downloads (none without one).
  void publish_next_fetch();
  // An event line stamped with the wall clock in whole seconds.
  void write_event(const std::string& msg);
  int64_t now_seconds() const;
  Runner& runner();
  // Raises state_version() and version(); called after the change it announces.
  void note_change() {
    state_version_.fetch_add(1, std::memory_order_acq_rel);
    version_.fetch_add(1, std::memory_order_acq_rel);
  }
  // Raises version() alone, after a change of the loop health record that wrote nothing.
  void note_health_change() { version_.fetch_add(1, std::memory_order_acq_rel); }

  // ---- commands on the loop thread (service_commands.cc, service_settings.cc) ----
  Json do_pause();
  Json do_resume();
  Json do_tick_now();
  Json do_change(const Json& patch);
  Json do_reset(const Json& patch);
  Json start_with(const Json& cfg, const Json& changed);
  // The start command of a waiting bot; a bot started meanwhile takes `patch` as a change
  // (or a reset) instead.
  Json start_or_change(const Json& patch, bool as_reset);
  void require_flat_for_switch();
  Json switch_timeframe(const Json& new_cfg, const Json& old_cfg, const Json& changed,
                        std::function<void(Runner&)> on_built);
  void rebuild(const Json& new_cfg, const Json& fallback_cfg,
               std::function<void(Runner&)> on_built);
  // After a change failed with the runner closed: `first` (when given), then the bot built
  // again on cfg; when that fails too the bot is down with 500 "restart failed twice: <e>".
  void restart_on(const Json& cfg, const std::function<void()>& first = {});

  ServiceOptions options_;
  Clock* clock_;
  StopSignal own_stop_;
  StopSignal* stop_signal_;  // options_.stop, else own_stop_
  double started_at_;
  std::unique_ptr<CommandQueue> queue_;

  // Owned by the loop thread.
  std::unique_ptr<Runner> runner_;
  std::shared_ptr<KrakenSpot> runner_client_;  // the client the runner holds, kept alive

  // Shared with request threads.
  std::atomic<bool> running_{false};
  std::atomic<bool> loop_alive_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> tick_now_{false};
  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> state_version_{0};
  mutable std::mutex mu_;  // guards what follows
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool started_ = false;
  std::optional<std::string> startup_error_;
  std::optional<std::string> last_error_;
  std::optional<double> last_tick_at_;
  std::optional<double> next_fetch_at_;
  std::optional<FetchFailure> fetch_failure_;
  int64_t ticks_ = 0;
  int64_t bars_stepped_ = 0;
  std::optional<Json> initial_cfg_;
  std::shared_ptr<const Json> runner_cfg_;  // settings of the last runner built, or null
  std::shared_ptr<KrakenSpot> client_;
  std::thread thread_;
  std::atomic<std::thread::id> loop_id_{};
};

}  // namespace qm
