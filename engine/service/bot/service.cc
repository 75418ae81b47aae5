// The service loop: the loop thread, its command queue, call(), the loop health record
// and the advice for start problems.
#include "engine/service/bot/service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/core/errors.h"
#include "common/log.h"
#include "engine/core/settings/record.h"
#include "common/text/number_text.h"
#include "engine/service/exchange/key_permissions.h"

namespace qm {
namespace {

// Runs one bot on a thread of its own and lets other threads reach it through a queue. loop()
// builds the runner, then alternates run_pass() with drain(), which runs queued commands until the
// next pass is due. call() pushes a function with a shared Reply and blocks until the loop thread
// fills it in. The runner itself stays with the loop thread; what readers need is copied under mu_
// or held in atomics, and the version counts are raised after a change. start() comes first, and
// stop() raises the flag and signal before it wakes the queue.
const Logger LOG("quillmoor.service");

constexpr double MIN_PASS_WAIT = 30.0;
constexpr double MAX_PASS_WAIT = 900.0;
constexpr double RETRY_AFTER_FAILURE = 60.0;

// Changes A to Z only, independent of locale, so the bytes of multi-byte characters pass through
// untouched.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// A failure logged with its details on the lines after the message.
void log_failure(const std::string& message, const std::exception& e) {
  LOG.error(message + "\n" + failure_text(e));
}

using Clock_ = std::chrono::steady_clock;

}  // namespace

// The patterns have to be written in lower case, since they are compared with the lowered copy; a
// capital in one would never match. Order counts: a text holding both "no api key" and "missing
// permissions" gets the key advice.
std::optional<std::string> friendly_startup(const std::optional<std::string>& text) {
  if (!text || text->empty()) return text;
  const std::string t = lower(*text);
  if (has(t, "live_budget_usd is 0"))
    return "The live bot is waiting for a budget. Go to Controls → Costs and orders → "
           "\"Real money the bot may use\", set how much of your Kraken money it may trade "
           "with, and press Apply. Until then it places nothing.";
  if (has(t, "needs a kraken client") || has(t, "no api key"))
    return "The live bot is waiting for your Kraken key. Add it under Advanced → Kraken "
           "connection; the bot starts as soon as the key checks out.";
  if (has(t, "no saved") && has(t, "settings"))
    return "No settings chosen yet. Pick a starting point in Controls and press Apply.";
  if (has(t, "missing permissions"))
    return "Your Kraken key is missing permissions, so the live bot won't trade — it could buy "
           "but couldn't see whether its orders filled. On Kraken: Settings → API → click this "
           "key → Edit, and tick " +
           key_permissions_text() + ", then press Save. Then stop and start the live bot.";
  if (has(t, "spot only"))
    return "Live trading is spot only. In Controls, set the market to Spot and press Apply.";
  return text;
}

// The live cap comes after the 30-second floor, so a small poll_s wins over it. With next_fetch
// 5000 and now 1000 the gap is 4000: a paper bot waits 900, a live one with poll_s 10 waits 10. A
// next_fetch already past gives a negative gap, which the floor lifts to 30.
double pass_wait(double next_fetch, double now, bool live, double poll_s) {
  double wait = std::max(next_fetch - now, MIN_PASS_WAIT);
  if (live) wait = std::min(wait, poll_s);
  return std::min(wait, MAX_PASS_WAIT);
}

// ---- the command queue ----

// What a command answers: set once on the loop thread, read by the waiting caller.
struct Service::Reply {
  std::mutex mu;
  std::condition_variable cv;
  // The wait condition in call(): it covers spurious wake-ups and an answer that arrives before
  // the caller starts waiting.
  bool done = false;
  Json result;
  // The refusal as status and text, not as an exception object: copies of an exception share
  // their message buffer, which must not cross threads.
  std::optional<std::pair<int, std::string>> error;
};

struct Service::Entry {
  std::function<Json()> fn;  // empty: a wake-up
  // Shared with the caller, so a command that finishes after its caller gave up still has a valid
  // place to write.
  std::shared_ptr<Reply> reply;
};

// First in, first out, with no size limit. Many threads push but only the loop thread pops, which
// is why notify_one is enough.
class Service::CommandQueue {
 public:
  void push(Entry e) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(e));
    }
    cv_.notify_one();
  }
  // The next entry, waiting until `deadline` at most.
  std::optional<Entry> pop(Clock_::time_point deadline) {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting and again at the deadline, so an entry pushed
    // earlier is not missed and a deadline already past still yields a queued entry.
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    Entry e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> items_;
};

// ---- construction, start and stop ----

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &SystemClock::instance()),
      stop_signal_(options_.stop ? options_.stop : &own_stop_),
      started_at_(clock_->now()),
      queue_(std::make_unique<CommandQueue>()),
      initial_cfg_(options_.initial_cfg),
      client_(options_.client) {}

// stop() gives up after its default wait, but the loop thread uses this object's members, so the
// join then waits as long as it takes. The thread is no longer joinable when stop() has joined it
// already.
Service::~Service() {
  stop();
  if (thread_.joinable()) thread_.join();
}

std::filesystem::path Service::candle_dir() const {
  return options_.candle_dir && !options_.candle_dir->empty() ? *options_.candle_dir
                                                              : options_.data_dir;
}

// Works once per object: started_ is never cleared, so a second call returns nullopt at once
// without waiting.
std::optional<std::string> Service::start(double wait) {
  {
    std::lock_guard lock(mu_);
    if (started_) return std::nullopt;
    started_ = true;
  }
  // Set before the thread exists; set afterwards, it could overwrite the false that a quickly
  // ending loop leaves behind.
  loop_alive_ = true;
  note_change();
  thread_ = std::thread([this] { loop(); });
  return await_build(wait);
}

// ready_ means the first build has ended, well or badly. A wait of zero or less just reads the
// present state.
std::optional<std::string> Service::await_build(double wait) {
  std::unique_lock lock(mu_);
  ready_cv_.wait_for(lock, std::chrono::duration<double>(std::max(wait, 0.0)),
                     [&] { return ready_; });
  if (ready_ && startup_error_ && !options_.stay_up) return startup_error_;
  return std::nullopt;
}

bool Service::stop(double wait) {
  // Has to precede the wake-up: the loop tests stop_ once drain() returns, and would otherwise
  // begin another pass.
  stop_ = true;
  stop_signal_->request();  // the pass under way ends at its next safe point
  queue_->push({});  // a wake-up ends the drain under way
  if (!thread_.joinable()) return !loop_alive_;
  // A thread can't join itself, so a call from a command only leaves the request and returns.
  if (std::this_thread::get_id() == loop_id_.load()) return false;
  const auto deadline = Clock_::now() + std::chrono::duration<double>(std::max(wait, 0.0));
  while (loop_alive_ && Clock_::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!loop_alive_) {
    thread_.join();
    return true;
  }
  return false;
}

// ---- what request threads read ----

bool Service::waiting() const { return options_.stay_up && !running_ && loop_alive_; }

std::optional<std::string> Service::startup_error() const {
  std::lock_guard lock(mu_);
  return startup_error_;
}

Json Service::current_cfg() const {
  std::lock_guard lock(mu_);
  if (runner_cfg_) return *runner_cfg_;
  if (initial_cfg_) return *initial_cfg_;
  return settings::merged();
}

Json Service::loop_info() const {
  // mu_ is not recursive, so the fields are read directly here; calling startup_error() under this
  // lock would deadlock. waiting() and uptime_seconds() don't take it.
  std::lock_guard lock(mu_);
  auto opt_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto opt_num = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["running"] = running_.load();
  out["waiting"] = waiting();
  out["startup_error"] = opt_text(startup_error_);
  out["startup_problem"] = startup_error_ ? opt_text(friendly_startup(startup_error_)) : Json(nullptr);
  out["last_error"] = opt_text(last_error_);
  out["last_tick_at"] = opt_num(last_tick_at_);
  out["next_fetch_at"] = opt_num(next_fetch_at_);
  out["ticks"] = ticks_;
  out["bars_stepped"] = bars_stepped_;
  out["fetching"] = options_.fetch;
  out["market"] = market_word(options_.market);
  out["fetch_failed_since"] = fetch_failure_ ? Json(fetch_failure_->since) : Json(nullptr);
  out["fetch_error"] = fetch_failure_ ? Json(fetch_failure_->error) : Json(nullptr);
  out["start_command"] = options_.start_command.empty() ? Json(nullptr) : Json(options_.start_command);
  out["uptime_seconds"] = uptime_seconds();
  return out;
}

double Service::uptime_seconds() const { return text::round_to(clock_->now() - started_at_, 1); }

void Service::set_client(std::shared_ptr<KrakenSpot> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

bool Service::has_client() const {
  std::lock_guard lock(mu_);
  return client_ != nullptr;
}

// ---- call ----

Json Service::call(std::function<Json()> fn, std::optional<double> timeout, bool waiting_ok) {
  // Only an early refusal: the bot may go down between this test and the command's turn, so
  // commands that need the runner get it through runner(), which checks again.
  if (!running_ && !(waiting_ok && waiting())) {
    const auto err = startup_error();
    throw ApiError(503, err ? friendly_startup(err).value_or("") : "engine not running");
  }
  auto reply = std::make_shared<Reply>();
  queue_->push({std::move(fn), reply});
  // The loop thread must not come here, as it would wait for an answer that only it can give.
  const double wait = timeout.value_or(options_.command_timeout);
  std::unique_lock lock(reply->mu);
  if (!reply->cv.wait_for(lock, std::chrono::duration<double>(std::max(wait, 0.0)),
                          [&] { return reply->done; }))
    throw ApiError(504, "the engine is busy (a candle fetch may be running) — try again");
  if (reply->error) throw ApiError(reply->error->first, reply->error->second);
  return reply->result;
}

Json Service::call_on_runner(std::function<Json(Runner&)> fn, std::optional<double> timeout) {
  // runner() is called inside the queued function, so the pointer is looked up on the loop thread
  // when the command runs, not when it is queued.
  return call([this, fn = std::move(fn)] { return fn(runner()); }, timeout);
}

// ---- the loop thread ----

int64_t Service::now_seconds() const {
  return whole_seconds(*clock_);
}

Runner& Service::runner() {
  if (!runner_) throw ApiError(503, "engine not running");
  return *runner_;
}

void Service::write_event(const std::string& msg) { runner().eng().log(now_seconds(), msg); }

std::unique_ptr<Runner> Service::build(const std::optional<Json>& cfg,
                                       std::function<void(Runner&)> on_built) {
  if (options_.before_build) options_.before_build(cfg);
  std::shared_ptr<KrakenSpot> client;
  {
    // Only the pointer is copied under the lock; holding mu_ through the construction would block
    // every reader of the loop's health.
    std::lock_guard lock(mu_);
    client = client_;
  }
  RunnerOptions o;
  o.mode = options_.mode;
  o.cfg = cfg;
  o.data_dir = options_.data_dir;
  o.fetch = options_.fetch;
  o.client = client.get();
  o.clock = clock_;
  o.candle_dir = options_.candle_dir;
  o.candle_source = options_.candle_source;
  o.live_broker = options_.live_broker;
  o.signals = options_.signals;
  o.on_built = std::move(on_built);
  // Raises both counts on each save the runner reports, so readers drop answers made from the
  // older state file.
  o.on_saved = [this] { note_change(); };
  o.stop = stop_signal_;
  auto r = std::make_unique<Runner>(std::move(o));
  // The runner was given a bare pointer, so this shared one keeps the client alive for it. When
  // the construction throws, this is not reached and the earlier client stays held.
  runner_client_ = std::move(client);
  return r;
}

void Service::set_runner(std::unique_ptr<Runner> runner) {
  runner_ = std::move(runner);
  {
    // Readers get a copy of the settings, so they need not touch the runner. The inner block ends
    // the lock before publish_next_fetch(), which takes mu_ itself.
    std::lock_guard lock(mu_);
    runner_cfg_ = std::make_shared<const Json>(runner_->cfg());
  }
  publish_next_fetch();
}

// runner_cfg_ is left in place, so current_cfg() still answers the settings of the last runner
// built.
void Service::set_down(const std::string& error) {
  runner_.reset();  // already closed; a new start builds a new one
  running_ = false;
  std::lock_guard lock(mu_);
  startup_error_ = error;
  next_fetch_at_.reset();
  fetch_failure_.reset();
}

void Service::publish_next_fetch() {
  std::lock_guard lock(mu_);
  if (runner_) {
    next_fetch_at_ = runner_->next_fetch.load();
    fetch_failure_ = runner_->fetch_failure();
  } else {
    next_fetch_at_.reset();
    fetch_failure_.reset();
  }
}

void Service::loop() {
  // Recorded before the build, so that stop() can recognise a call made on this thread from the
  // start.
  loop_id_ = std::this_thread::get_id();
  try {
    set_runner(build(initial_cfg_));
    running_ = true;
  } catch (const StartRefusal& e) {
    std::lock_guard lock(mu_);
    startup_error_ = e.what();
  } catch (const std::exception& e) {
    log_failure("loop could not start:", e);
    std::lock_guard lock(mu_);
    startup_error_ = failure_text(e);
  }
  {
    std::lock_guard lock(mu_);
    // Set after startup_error_ and under the same mutex, so a caller woken in await_build() sees
    // the outcome together with the flag.
    ready_ = true;
  }
  note_change();
  ready_cv_.notify_all();

  try {
    // Without stay_up a failed build skips both blocks and the thread ends.
    if (!running_ && options_.stay_up) {
      LOG.warning(mode_text(options_.mode) + " bot can't start yet: " + startup_error().value_or("") +
                   " — the API stays up and waits for the fix");
      wait_for_start();
    }
    if (running_) {
      LOG.info(mode_text(options_.mode) + " loop running");
      while (!stop_) {
        // Cleared before the pass it asked for; left set, it would make the next drain() return
        // after its first command.
        tick_now_ = false;
        run_pass();
        // The clock is read after the pass, so the time the pass took comes off the wait.
        const double wait = pass_wait(runner_->next_fetch.load(), clock_->now(),
                                      options_.mode == Mode::live, options_.poll_s);
        drain(wait);
        // A command can leave the bot down with no runner, and run_pass() dereferences runner_
        // unchecked, so the loop must not go round again until a start succeeds or stop is set.
        if (!running_ && !stop_) wait_for_start();
      }
      final_save();
    }
  } catch (const std::exception& e) {
    // Nothing above is meant to throw; should it, the bot stops rather than the process.
    log_failure("loop failed", e);
    running_ = false;
  }
  // Comes after the final save, because stop() takes it as the sign that the thread can be joined.
  loop_alive_ = false;
  note_health_change();
}

// An exception ends the pass, not the bot: it is kept as last_error_ until a pass succeeds, and
// ticks_ counts the successful passes only.
void Service::run_pass() {
  Runner& r = *runner_;
  try {
    const int64_t n = r.tick();
    {
      std::lock_guard lock(mu_);
      bars_stepped_ += n;
      ++ticks_;
      last_tick_at_ = clock_->now();
      last_error_.reset();
    }
    if (n > 0) LOG.info("stepped " + std::to_string(n) + " bar(s); " + r.status_line());
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      last_error_ = failure_text(e);
    }
    log_failure("pass failed — state from the last good pass is kept; retrying in 60s", e);
    // pass_wait() works from this value, so a paper bot waits about 60 seconds before the next
    // pass.
    r.next_fetch = clock_->now() + RETRY_AFTER_FAILURE;
  }
  publish_next_fetch();
  note_health_change();  // a pass that saved has raised both counts already
}

void Service::drain(double timeout_s) {
  // One deadline for the whole drain, so a stream of commands can't put off the next pass for
  // long; a command begun before it still runs to its end.
  const auto deadline = Clock_::now() + std::chrono::duration_cast<Clock_::duration>(
                                            std::chrono::duration<double>(std::max(timeout_s, 0.0)));
  while (Clock_::now() < deadline) {
    std::optional<Entry> e = queue_->pop(deadline);
    // Nothing came in time, or it is a wake-up; a wake-up has no reply, so it must not reach the
    // code below.
    if (!e || !e->fn) return;
    Json result;
    std::optional<std::pair<int, std::string>> error;
    try {
      result = e->fn();
    } catch (const ApiError& err) {
      error.emplace(err.status(), std::string(err.what()));
    } catch (const StartRefusal& err) {
      error.emplace(400, std::string(err.what()));
    } catch (const std::exception& err) {
      log_failure("command failed", err);
      error.emplace(500, failure_text(err));
    }
    note_change();  // before the answer: a read after it sees what the command did
    {
      std::lock_guard lock(e->reply->mu);
      e->reply->result = std::move(result);
      e->reply->error = std::move(error);
      e->reply->done = true;
    }
    e->reply->cv.notify_all();
    // Tested after the answer is delivered, so the caller that asked for a pass doesn't wait for
    // it. Entries still queued keep their order for the next drain.
    if (tick_now_ || stop_) return;
  }
}

// Commands are still answered here, which is how a start can arrive; the short steps let the loop
// notice it soon after.
void Service::wait_for_start() {
  while (!stop_ && !running_) drain(1.0);
}

void Service::final_save() {
  if (!runner_) {  // down after a failed restart: nothing to save
    running_ = false;
    return;
  }
  try {
    runner_->save();
    runner_->close();
  } catch (const std::exception& e) {
    log_failure("final save failed", e);
  }
  // Lowered only after the save attempt, so running() stays true while the state is being written.
  running_ = false;
  note_change();
  LOG.info("loop stopped; state saved");
}

}  // namespace qm
