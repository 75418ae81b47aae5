/*
 * Runs the whole service on its own loop thread against a temporary folder, a clock that moves
 * only when told to and stored candles, and checks answers, events and the saved state file. Each
 * case builds ServiceOptions, starts a Service and sends it commands as a request thread would.
 * Engine state is read or planted through call_on_runner, so it is touched on the loop thread and
 * not from the test's. Failures are brought about through the hooks in the options: fail_builds
 * makes a rebuild throw, before_set_aside makes a reset throw. Whatever the loop does in its own
 * time is awaited with eventually, not assumed.
 */
#include "engine/service/bot/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "common/log.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"
#include "engine/core/testing/fake_ohlc_source.h"
#include "common/testing/temp_dir.h"
#include "common/text/number_text.h"
#include "engine/service/store/state_reader.h"
#include "engine/service/testing/fake_live_broker.h"
#include "engine/service/api/views.h"

namespace qm {
namespace {

using qm::testing::state_of;

using testing::engine_cfg;
using testing::TempDir;

// 4-hour boundary; the stored candles all closed before it.
constexpr int64_t NOW = 1'700'006'400;

// Waits (in real time, briefly) until pred holds.
// GET /status as the routes answer it, over fresh read views of the service's state file.
Json status_of(Service& s) {
  ReadViews views(s.mode(), s.data_dir(), s.candle_dir(), s.clock());
  return status_payload(views, s);
}

// Up to 10,000 tries with a millisecond's sleep between them, so at least ten seconds before it
// gives up. Real time is needed because the loop runs on its own thread while the fake clock
// stands still. pred may run many times, so it has to bear repeating.
template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 10'000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// "<status> <text>" of the ApiError fn throws.
template <typename F>
std::string refusal(F fn) {
  // Only an ApiError is turned into text; another exception escapes and fails the test. A call
  // that goes through gives "no refusal", which then shows up in the failed comparison.
  try {
    fn();
  } catch (const ApiError& e) {
    return std::to_string(e.status()) + " " + e.msg();
  }
  return "no refusal";
}

// The options handed to a service point back at this fixture's clock and fail_builds, so a service
// must not outlive it. The tests keep theirs in local variables, which are gone before the fixture
// is.
class ServiceTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Five seconds past the boundary, so the newest stored candle has closed. Backup names made from
  // the clock end in NOW + 5 for the same reason.
  FakeClock clock{static_cast<double>(NOW) + 5};
  // Atomic because the test sets it while before_build reads it on the loop thread.
  std::atomic<int> fail_builds{0};  // 1: builds with ema_fast 7 fail; 2: every build fails

  // Twenty candles for each pair in both sizes, so a switch or reset to 1h finds data too. k runs
  // down from 20 to 1, which puts the times in rising order; the last candle starts one length
  // before NOW and ends exactly on it. The prices are flat, BTC at 80 and ETH at 50, so expected
  // equities can be worked out by hand.
  void SetUp() override {
    CandleStore store(dir.path());
    for (auto [tf, len] : {std::pair{240, 14400}, std::pair{60, 3600}}) {
      Candles btc, eth;
      for (int k = 20; k >= 1; --k) {
        btc.push_back(testing::flat(NOW - k * len, 80));
        eth.push_back(testing::flat(NOW - k * len, 50));
      }
      store.upsert("BTC/USD", tf, btc);
      store.upsert("ETH/USD", tf, eth);
    }
  }

  // An override replaces the whole value, so a test that passes pairs gets just those pairs.
  static Json cfg(Json over = Json::object()) {
    Json base = {{"pairs", {"BTC/USD", "ETH/USD"}}, {"timeframe", "4h"}};
    for (auto& [k, v] : over.items()) base[k] = v;
    return engine_cfg(base);
  }

  ServiceOptions options(std::optional<Json> initial, const std::string& mode = "paper") {
    ServiceOptions o;
    o.mode = parse_mode(mode);
    o.initial_cfg = std::move(initial);
    o.data_dir = dir.path();
    // No downloads: a pass works on the candles from SetUp unless a test turns fetching on and
    // brings its own source.
    o.fetch = false;
    o.clock = &clock;
    o.signals = testing::scripted_factory();
    // The settings can be absent, hence the check of c before ema_fast is read. Because 1 fails
    // only builds with ema_fast 7, a change to 7 fails while the fallback to the old settings
    // succeeds; 2 makes the fallback fail as well.
    o.before_build = [this](const std::optional<Json>& c) {
      if (fail_builds == 2 || (fail_builds == 1 && c && (*c)["ema_fast"] == 7))
        throw std::runtime_error("boom");
    };
    // A live service won't start without a client, so it gets one with no keys set, and the orders
    // go to the fake broker.
    if (mode == "live") {
      o.client = std::make_shared<KrakenSpot>();
      o.live_broker = [](const Json& c, double cash, KrakenSpot&) {
        return std::make_unique<testing::FakeLiveBroker>(c, cash);
      };
    }
    return o;
  }

  // A live start needs a budget above 0; the round 100 is what the cash figures in the live tests
  // are worked out from.
  static Json live_cfg(Json over = Json::object()) {
    Json base = {{"live_budget_usd", 100}};
    for (auto& [k, v] : over.items()) base[k] = v;
    return cfg(base);
  }

  // The text that start returns on failure is dropped, so the service comes back even when the bot
  // didn't start. Tests that depend on it check running() or waiting().
  std::unique_ptr<Service> start(ServiceOptions o) {
    auto s = std::make_unique<Service>(std::move(o));
    s->start(10);
    return s;
  }

  std::filesystem::path state(const std::string& mode = "paper") {
    return dir.path() / ("state_" + mode + ".db");
  }

  // Event messages (without their time), oldest first.
  std::vector<std::string> events(const std::string& mode = "paper") {
    // The reader gives the newest row first, so inserting each at the front turns the list round.
    // The first 17 characters are the time before the message.
    StateReader r(state(mode));
    std::vector<std::string> out;
    for (const Json& row : r.events(1000)) out.insert(out.begin(), row["msg"].get<std::string>().substr(17));
    return out;
  }

  // Counts whole-line matches, so the wording of an event must agree to the letter.
  static int count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  // For a file that already holds a snapshot; the result is taken without a check.
  static Json saved(const std::filesystem::path& path) { return *StateReader(path).snapshot(); }
};

// Only the start of the advice is compared, so a row may give just its first sentence. Text with
// no advice of its own comes back unchanged, and both no text and empty text stay as they are.
TEST(FriendlyStartup, AdviceByKeyWordsElseTheTextItself) {
  struct Case {
    std::string text, starts;
  };
  for (const Case& c : std::vector<Case>{
           {"live_budget_usd is 0 — set a budget (e.g. --set live_budget_usd=200) to trade live",
            "The live bot is waiting for a budget. Go to Controls → Costs and orders → \"Real money "
            "the bot may use\", set how much of your Kraken money it may trade with, and press "
            "Apply. Until then it places nothing."},
           {"live mode needs a Kraken client with API keys",
            "The live bot is waiting for your Kraken key. Add it under Advanced → Kraken "
            "connection; the bot starts as soon as the key checks out."},
           {"no API key: set KRAKEN_API_KEY / KRAKEN_API_SECRET or save one through the app",
            "The live bot is waiting for your Kraken key."},
           {"no saved paper settings yet — start with --preset NAME",
            "No settings chosen yet. Pick a starting point in Controls and press Apply."},
           {"kraken key missing permissions: it can't read its own orders",
            "Your Kraken key is missing permissions, so the live bot won't trade — it could buy "
            "but couldn't see whether its orders filled. On Kraken: Settings → API → click this "
            "key → Edit, and tick Query (under Funds permissions), Query open orders & trades, "
            "Query closed orders & trades, Create & modify orders, Cancel & close orders, then "
            "press Save. Then stop and start the live bot."},
           {"live trading is spot only — Kraken futures for US customers has no API yet",
            "Live trading is spot only. In Controls, set the market to Spot and press Apply."},
           {"ValueError: something else", "ValueError: something else"},
       }) {
    const auto advice = friendly_startup(c.text);
    ASSERT_TRUE(advice);
    EXPECT_EQ(advice->substr(0, c.starts.size()), c.starts) << c.text;
  }
  EXPECT_EQ(friendly_startup(std::nullopt), std::nullopt);
  EXPECT_EQ(friendly_startup(""), "");
}

// The wait is next minus now, raised to at least 30 and cut to at most 900: 100 - 90 = 10 becomes
// 30, 1000 becomes 900 and 200 stays. Live, the poll is a further ceiling applied after the floor,
// so a poll of 5 gives 5, below 30, while a poll of 2000 still ends at 900. A time already past, 0
// - 100, gives the floor.
TEST(PassWait, BetweenThirtySecondsAndFifteenMinutesLiveAtMostThePoll) {
  struct Case {
    double next, now;
    bool live;
    double poll, want;
  };
  for (const Case& c : std::vector<Case>{{100, 90, false, 30, 30},
                                         {1000, 0, false, 30, 900},
                                         {200, 0, false, 30, 200},
                                         {1000, 0, true, 5, 5},
                                         {5000, 0, true, 2000, 900},
                                         {0, 100, true, 30, 30}})
    EXPECT_EQ(pass_wait(c.next, c.now, c.live, c.poll), c.want) << c.next << " " << c.poll;
}

// The second pause answers with the first one's reason in "was" and writes no second event,
// because do_pause acts only when no reason is set.
TEST_F(ServiceTest, PauseTwiceThenResumeAnswersAndEvents) {
  auto s = start(options(cfg()));
  ASSERT_TRUE(s->running());
  const double peak = s->call_on_runner([](Runner& r) { return Json(state_of(r.eng()).peak_equity); });

  EXPECT_EQ(text::dump(s->pause()),
            R"({"ok":true,"paused":true,"paused_reason":"paused by you","was":null})");
  EXPECT_EQ(text::dump(s->pause()),
            R"({"ok":true,"paused":true,"paused_reason":"paused by you","was":"paused by you"})");
  EXPECT_EQ(count(events(), "PAUSED by you — no new entries; exits and stops keep working"), 1);
  const Json st = status_of(*s);
  EXPECT_EQ(st["paused"], true);
  EXPECT_EQ(st["paused_by_user"], true);

  EXPECT_EQ(text::dump(s->resume()), R"({"ok":true,"paused":false,"was":"paused by you"})");
  EXPECT_EQ(count(events(), "resumed by you (was: paused by you)"), 1);
  // A pause by the user is not a breaker's, so resuming must leave the peak where it was.
  EXPECT_EQ(s->call_on_runner([](Runner& r) { return Json(state_of(r.eng()).peak_equity); }), peak);

  // Nothing paused: no event and no save, but the losing streak starts again.
  s->call_on_runner([](Runner& r) {
    state_of(r.eng()).loss_streak = 3;
    return Json();
  });
  // One reader is kept for both looks at the version, so an equal number means nothing was written
  // to the file between them.
  StateReader reader(state());
  const int64_t version = reader.data_version();
  const auto before = events();
  EXPECT_EQ(text::dump(s->resume()), R"({"ok":true,"paused":false,"was":null})");
  EXPECT_EQ(events(), before);
  EXPECT_EQ(reader.data_version(), version);
  // With no pause to clear, do_resume does nothing but call clear_pause, so the streak is reset in
  // there.
  EXPECT_EQ(s->call_on_runner([](Runner& r) { return Json(state_of(r.eng()).loss_streak); }), 0);
}

// Resuming a breaker's pause measures the drawdown from the equity now; with a position
// under water, its cost would set the peak above the equity and trip the breaker again.
TEST_F(ServiceTest, ResumeAfterABreakerRebasesThePeakOnTheEquityNow) {
  // Cash 900 plus one BTC at the latest close of 80 makes an equity of 980, which becomes the new
  // peak. Valued at its entry price of 100 the position would have given 1000.
  auto s = start(options(cfg()));
  s->call_on_runner([](Runner& r) {
    Engine& e = r.eng();
    Position p;
    p.id = 1;
    p.pair = "BTC/USD";
    p.qty = 1;
    p.entry = 100;  // the latest close is 80
    p.high_water = 100;
    state_of(e).positions.push_back(p);
    r.broker().cash = 900;
    state_of(e).peak_equity = 1250;
    state_of(e).paused_reason = "drawdown 20.0% from peak";
    r.save();
    return Json();
  });
  EXPECT_EQ(text::dump(s->resume()), R"({"ok":true,"paused":false,"was":"drawdown 20.0% from peak"})");
  EXPECT_EQ(s->call_on_runner([](Runner& r) { return Json(state_of(r.eng()).peak_equity); }), 980.0);
  // The peak is moved before do_resume saves, so the file must hold the new one as well.
  EXPECT_EQ(saved(state())["engine"]["peak_equity"], 980.0);
  EXPECT_EQ(count(events(), "resumed by you (was: drawdown 20.0% from peak)"), 1);
}

// The first pass comes with the start. It is awaited before tick_now, so that a second pass can be
// put down to the command.
TEST_F(ServiceTest, TickNowRunsAPassAtOnce) {
  auto s = start(options(cfg()));
  ASSERT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 1; }));
  EXPECT_EQ(text::dump(s->tick_now()), R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 2; }));
  const Json info = s->loop_info();
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  // Json keeps its keys in the order they were added, so this fixes the order of the answer as
  // well as its names.
  EXPECT_EQ(keys, (std::vector<std::string>{"running", "waiting", "startup_error", "startup_problem",
                                            "last_error", "last_tick_at", "next_fetch_at", "ticks",
                                            "bars_stepped", "fetching", "market", "fetch_failed_since",
                                            "fetch_error", "start_command", "uptime_seconds"}));
  // One candle for each of the two pairs in the first pass. The second pass finds no newer candle
  // because the clock hasn't moved, so the count stays at 2.
  EXPECT_EQ(info["bars_stepped"], 2);  // the newest closed candle of each pair
  EXPECT_EQ(info["last_tick_at"], clock.now());
  EXPECT_EQ(info["market"], "kraken");
  EXPECT_TRUE(info["start_command"].is_null());
}

// A failed download is reported in fetch_failed_since and fetch_error and not in last_error, and
// the pass still counts as a tick.
TEST_F(ServiceTest, FailingDownloadsShowInTheStatusWhileThePassesGoOn) {
  testing::FakeOhlcSource source;
  source.failing = {"ETH/USD"};
  ServiceOptions o = options(cfg());
  o.fetch = true;
  // The service holds a bare pointer, so source is declared before it and outlives it.
  o.candle_source = &source;
  o.market = Market::test;
  o.start_command = "make run";
  auto s = start(std::move(o));
  ASSERT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 1; }));
  // The fake clock hasn't moved since the start, so this is exactly the time the failure was
  // recorded at.
  const double failed_at = clock.now();
  Json st = status_of(*s);
  EXPECT_EQ(st["fetch_failed_since"], failed_at);
  EXPECT_EQ(st["fetch_error"], "EService:Unavailable");
  EXPECT_TRUE(st["last_error"].is_null());
  EXPECT_EQ(st["market"], "test");
  EXPECT_EQ(st["start_command"], "make run");
  EXPECT_EQ(std::prev(st.end()).key(), "uptime_seconds");

  clock.advance(60);
  // Changed by a command on the loop thread, so the test doesn't alter the source while the
  // service may be reading it.
  s->call([&] {
    source.failing.clear();
    return Json();
  });
  s->tick_now();
  ASSERT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 2; }));
  st = status_of(*s);
  EXPECT_TRUE(st["fetch_failed_since"].is_null());
  EXPECT_TRUE(st["fetch_error"].is_null());
}

TEST_F(ServiceTest, ACommandNotAnsweredInTimeIs504AndStillRunsLater) {
  ServiceOptions o = options(cfg());
  o.command_timeout = 0.05;
  auto s = start(std::move(o));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = std::async(std::launch::async, [&] {
    // This call brings its own limit of 30, since the short default would end it as well. The
    // shared future is copied into the command, which may still be waiting on it on the loop
    // thread.
    return s->call([released] {
      released.wait();
      return Json("done");
    }, 30.0);
  });
  // Repeated because a first pause may get in before the blocking command and be answered
  // normally.
  ASSERT_TRUE(eventually([&] {
    return refusal([&] { s->pause(); }) ==
           "504 the engine is busy (a candle fetch may be running) — try again";
  }));
  release.set_value();
  EXPECT_EQ(busy.get(), "done");
  EXPECT_TRUE(eventually([&] { return status_of(*s)["paused"] == true; }));
}

// A service that was never started says so plainly, while one whose start was refused passes on
// the advice for that refusal.
TEST_F(ServiceTest, CommandsWhileTheBotIsNotRunning) {
  Service idle(options(cfg()));
  EXPECT_EQ(refusal([&] { idle.pause(); }), "503 engine not running");

  Service none(options(std::nullopt));
  EXPECT_EQ(none.start(10), "no saved paper settings yet — start with --preset NAME");
  EXPECT_EQ(refusal([&] { none.tick_now(); }),
            "503 No settings chosen yet. Pick a starting point in Controls and press Apply.");
  // Without stay_up a refused start ends the loop instead of waiting for new settings.
  EXPECT_TRUE(eventually([&] { return !none.loop_alive(); }));
  EXPECT_FALSE(none.waiting());
  EXPECT_EQ(status_of(none)["ready"], false);
}

// With stay_up a service without settings waits: ordinary commands get a 503 with the advice, but
// a settings change gets through and starts the bot.
TEST_F(ServiceTest, AWaitingBotStartsWithTheFirstSettingsChange) {
  ServiceOptions o = options(std::nullopt);
  o.stay_up = true;
  auto s = start(std::move(o));
  EXPECT_TRUE(s->waiting());
  Json st = status_of(*s);
  EXPECT_EQ(st["ready"], false);
  EXPECT_EQ(st["waiting"], true);
  EXPECT_EQ(st["startup_problem"],
            "No settings chosen yet. Pick a starting point in Controls and press Apply.");
  EXPECT_EQ(refusal([&] { s->pause(); }),
            "503 No settings chosen yet. Pick a starting point in Controls and press Apply.");

  const Json out = s->patch_config({{"pairs", {"BTC/USD"}}, {"ema_fast", 5}});
  EXPECT_EQ(out["ok"], true);
  // The names from the patch, sorted, though it gave pairs first.
  EXPECT_EQ(out["changed"], Json({"ema_fast", "pairs"}));
  EXPECT_EQ(out["started"], true);
  EXPECT_EQ(out["config"]["pairs"], Json({"BTC/USD"}));
  EXPECT_TRUE(s->running());
  EXPECT_FALSE(s->waiting());
  EXPECT_EQ(s->current_cfg()["ema_fast"], 5);
  // Polled, because the answer to the change can arrive before the status says ready.
  EXPECT_TRUE(eventually([&] { return status_of(*s)["ready"] == true; }));
  EXPECT_TRUE(status_of(*s)["startup_error"].is_null());
  EXPECT_EQ(s->try_start(), std::nullopt);  // no longer waiting

  // Stop ends the loop at once with a final save.
  LogCapture log;
  EXPECT_TRUE(s->stop(10));
  EXPECT_FALSE(s->loop_alive());
  EXPECT_FALSE(s->running());
  const auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "loop stopped; state saved"), lines.end());
}

// No runner was built, so there is no state to save: the file holds no snapshot, and the log has
// the waiting line but not the one about a saved state.
TEST_F(ServiceTest, StopWhileWaitingEndsAtOnceAndSavesNothing) {
  ServiceOptions o = options(std::nullopt);
  o.stay_up = true;
  // Capturing begins before the start, since the line looked for is written during it.
  LogCapture log;
  auto s = start(std::move(o));
  ASSERT_TRUE(s->waiting());
  EXPECT_TRUE(s->stop(10));
  EXPECT_FALSE(s->waiting());
  EXPECT_FALSE(StateReader(state()).snapshot().has_value());
  const auto lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "paper bot can't start yet: no saved paper settings yet — start with "
                      "--preset NAME — the API stays up and waits for the fix"),
            lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "loop stopped; state saved"), lines.end());
}

// The planted ETH/USD order is what blocks dropping that pair from the list. The refusals are
// checked in the order do_change and the request thread make them, and none of them restarts the
// bot.
TEST_F(ServiceTest, SettingsChangeRefusalsAndANoChange) {
  auto s = start(options(cfg()));
  s->call_on_runner([](Runner& r) {
    PendingOrder o;
    o.pair = "ETH/USD";
    o.qty = 1;
    o.price = 40.0;
    o.meta.side = Side::kLong;
    o.meta.engine = EntryEngine::kTrend;
    state_of(r.eng()).pending.push_back(o);
    return Json();
  });
  struct Case {
    Json patch;
    std::string want;
  };
  // The unknown names come back in the order of the patch, zz before aa, and the known ema_fast
  // beside them is not applied.
  for (const Case& c : std::vector<Case>{
           {Json::object(), "400 nothing to change"},
           {nullptr, "400 nothing to change"},
           {{{"zz", 1}, {"ema_fast", 5}, {"aa", 2}}, "400 unknown setting(s): zz, aa"},
           {{{"timeframe", "1h"}},
            "400 the candle size can't change mid-run — use Reset to start a fresh simulation on "
            "the new size"},
           {{{"pairs", {"BTC/USD"}}}, "400 ETH/USD still has an open trade or order — close it first"},
       })
    EXPECT_EQ(refusal([&] { s->patch_config(c.patch); }), c.want) << c.patch.dump();
  // The first 16 characters are the fixed part, "400 bad config: "; the detail after it is left
  // open.
  EXPECT_EQ(refusal([&] { s->patch_config({{"ema_fast", "x"}}); }).substr(0, 16), "400 bad config: ");
  // A pair listed twice would be traded twice: refused by a change and by a reset alike.
  const Json doubled = {{"pairs", {"ETH/USD", "BTC/USD", "ETH/USD"}}};
  EXPECT_EQ(refusal([&] { s->patch_config(doubled); }), "400 bad config: pairs lists ETH/USD more than once");
  // The reset is refused while merging the settings, before the old file would be moved.
  EXPECT_EQ(refusal([&] { s->reset(doubled); }), "400 bad config: pairs lists ETH/USD more than once");

  StateReader reader(state());
  const int64_t version = reader.data_version();
  // The value sent is the current one, so nothing counts as changed. The unchanged version shows
  // that there was no rebuild either, as rebuild starts with a save.
  const Json same = s->patch_config({{"ema_fast", s->current_cfg()["ema_fast"]}});
  EXPECT_EQ(text::dump(same["changed"]), "[]");
  EXPECT_EQ(reader.data_version(), version);

  const Json out = s->patch_config({{"ema_fast", 5}});
  EXPECT_EQ(text::dump(out["changed"]), R"(["ema_fast"])");
  EXPECT_EQ(out["config"]["ema_fast"], 5);
  EXPECT_EQ(s->current_cfg()["ema_fast"], 5);
  EXPECT_EQ(count(events(), "settings changed on restart: ema_fast"), 1);
  // The bot kept its order through the rebuild.
  EXPECT_EQ(status_of(*s)["resting_orders"], 1);
}

// The first failure hits the new settings only, so the bot goes back to the old ones and runs on.
// The second hits both builds, so the bot goes down and, with stay_up, waits.
TEST_F(ServiceTest, ARebuildFallsBackAndARestartThatFailsTwiceWaits) {
  ServiceOptions o = options(cfg());
  o.stay_up = true;
  auto s = start(std::move(o));
  const Json old_fast = s->current_cfg()["ema_fast"];

  fail_builds = 1;
  EXPECT_EQ(refusal([&] { s->patch_config({{"ema_fast", 7}}); }),
            "500 couldn't restart with the new settings (boom) — still on the old ones");
  EXPECT_TRUE(s->running());
  EXPECT_EQ(s->current_cfg()["ema_fast"], old_fast);
  // The file must agree with the running bot: a change that fell back leaves no trace of ema_fast
  // 7.
  EXPECT_EQ(saved(state())["cfg"]["ema_fast"], old_fast);

  fail_builds = 2;
  EXPECT_EQ(refusal([&] { s->patch_config({{"ema_fast", 7}}); }), "500 restart failed twice: boom");
  EXPECT_FALSE(s->running());
  EXPECT_TRUE(s->waiting());
  const Json info = s->loop_info();
  EXPECT_EQ(info["startup_error"], "restart failed twice: boom");
  // There is no advice for this text, so the problem shown is the error itself.
  EXPECT_EQ(info["startup_problem"], "restart failed twice: boom");
  EXPECT_TRUE(info["next_fetch_at"].is_null());
  EXPECT_EQ(refusal([&] { s->pause(); }), "503 restart failed twice: boom");

  // The next change starts it again from the settings it last ran with.
  fail_builds = 0;
  // A waiting bot takes this through start_with, hence "started" in the answer.
  const Json out = s->patch_config({{"ema_fast", 9}});
  EXPECT_EQ(out["started"], true);
  EXPECT_EQ(out["config"]["ema_fast"], 9);
  EXPECT_TRUE(s->running());
  EXPECT_TRUE(s->loop_info()["startup_error"].is_null());
}

// The clock stands still throughout, so every reset here falls within the same second and would
// like the same backup name.
TEST_F(ServiceTest, ResetSetsTheRunAsideUnderAFreshNameEachTime) {
  auto s = start(options(cfg()));
  s->call_on_runner([](Runner& r) {
    r.eng().log(NOW, "old run");
    r.save();
    return Json();
  });
  // The new balance both proves that the patch was applied and tells the fresh run from the one
  // set aside.
  const Json first = s->reset({{"sim_start_balance", 5000}});
  const std::string name = "state_paper.db.bak-" + std::to_string(NOW + 5);
  EXPECT_EQ(first["moved_aside"], name);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["config"]["sim_start_balance"], 5000);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / name));
  EXPECT_EQ(count(events(), "old run"), 0);
  StateReader old(dir.path() / name);
  // The backup is a complete state file: it opens on its own and still has its events and its
  // snapshot.
  EXPECT_EQ(old.events(100).size() > 0 && old.snapshot().has_value(), true);
  const Json st = status_of(*s);
  EXPECT_EQ(st["start"], 5000);
  EXPECT_EQ(st["cash"], 5000.0);
  EXPECT_EQ(st["trades"], 0);
  // do_reset clears the service's own counter, which would otherwise carry over from the old run.
  EXPECT_EQ(st["bars_stepped"], 0);

  // A second reset within the same second keeps the first backup.
  const Json second = s->reset(Json::object());
  // The plain name is taken, so the second backup gets the suffix.
  EXPECT_EQ(second["moved_aside"], name + "-2");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / name));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / (name + "-2")));
  // Still the original balance and not 5000, so the second reset didn't write over the first
  // backup.
  EXPECT_EQ(StateReader(dir.path() / name).snapshot().value()["cfg"]["sim_start_balance"],
            cfg()["sim_start_balance"]);

  // A candle size through reset starts a fresh run on it.
  EXPECT_EQ(s->reset({{"timeframe", "1h"}})["config"]["timeframe"], "1h");
  EXPECT_EQ(status_of(*s)["timeframe"], "1h");
  EXPECT_EQ(refusal([&] { s->reset({{"nope", 1}}); }), "400 unknown setting(s): nope");
}

// The hook throws in place of the move. The runner is closed by then, so the service has to build
// one again on the old settings and the file that is still there.
TEST_F(ServiceTest, AResetThatCannotSetTheFileAsideCarriesOnWithIt) {
  ServiceOptions o = options(cfg());
  o.before_set_aside = [](const std::filesystem::path&) { throw std::runtime_error("disk says no"); };
  auto s = start(std::move(o));
  // The pause marks the old run: finding it again afterwards shows that the state was loaded and
  // not started afresh.
  s->pause();
  EXPECT_EQ(refusal([&] { s->reset({{"sim_start_balance", 5000}}); }),
            "500 couldn't set the old run aside (disk says no) — the bot carries on with it");
  EXPECT_TRUE(s->running());
  EXPECT_TRUE(std::filesystem::exists(state()));
  const Json st = status_of(*s);
  EXPECT_EQ(st["paused_by_user"], true);
  EXPECT_EQ(st["start"], cfg()["sim_start_balance"]);
}

// A waiting bot has no run to set aside, so the reset is just a start and its answer has no
// moved_aside.
TEST_F(ServiceTest, ResetOfAWaitingBotStartsItAndLiveRefusesReset) {
  ServiceOptions o = options(std::nullopt);
  o.stay_up = true;
  auto s = start(std::move(o));
  const Json out = s->reset({{"pairs", {"BTC/USD"}}});
  EXPECT_EQ(out["started"], true);
  EXPECT_FALSE(out.contains("moved_aside"));

  // Never started, and still refused with the reason about live state: the mode is checked before
  // a command is sent.
  Service live(options(live_cfg(), "live"));
  EXPECT_EQ(refusal([&] { live.reset(Json::object()); }),
            "400 reset is for the simulation only — live state is never thrown away");
}

// ---- the live bot ----

class LiveServiceTest : public ServiceTest {
 protected:
  // Logs every snapshot the state file is given, in order.
  void log_snapshots() {
    // The trigger lives in the database file, so it fires for writes made through the service's
    // own connection too. Snapshots saved before this call are not in the log.
    sqlite::Database db(state("live").string(), sqlite::kReadWrite, 5000);
    db.exec("CREATE TABLE snaps (v TEXT);"
            "CREATE TRIGGER snap_log AFTER INSERT ON state BEGIN INSERT INTO snaps VALUES (NEW.v); END;");
  }
  std::vector<Json> snapshots() {
    sqlite::Database db(state("live").string(), sqlite::kReadOnly, 5000);
    auto st = db.prepare("SELECT v FROM snaps ORDER BY rowid");
    std::vector<Json> out;
    while (st.step()) out.push_back(text::parse(st.column_text(0)));
    return out;
  }
  std::vector<std::string> snapshot_texts() {
    // The texts as stored, not parsed, so that two snapshots can be compared character for
    // character.
    sqlite::Database db(state("live").string(), sqlite::kReadOnly, 5000);
    auto st = db.prepare("SELECT v FROM snaps ORDER BY rowid");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.column_text(0));
    return out;
  }
  // 60 of the 100 in a BTC position: cash 40.
  static Json hold_60(Runner& r) {
    // 0.75 BTC at 80 is worth 60, and the latest close is 80 as well, so with 40 in cash the
    // equity is still 100.
    Position p;
    p.id = 1;
    p.pair = "BTC/USD";
    p.qty = 0.75;
    p.entry = 80;
    p.high_water = 80;
    state_of(r.eng()).positions.push_back(p);
    r.broker().cash = 40;
    r.save();
    return Json();
  }
};

// A raise from 100 to 150 adds 50 to the cash of 40. The snapshot log makes sure that no save in
// between had the new budget with the old cash, or the reverse.
TEST_F(LiveServiceTest, ABudgetChangeMovesTheMoneyInTheSameSave) {
  auto s = start(options(live_cfg(), "live"));
  ASSERT_TRUE(s->running());
  s->call_on_runner(hold_60);
  log_snapshots();

  // 40 + (30 - 100) = -30, so more is tied up in the position than the new budget allows.
  EXPECT_EQ(refusal([&] { s->patch_config({{"live_budget_usd", 30}}); }),
            "400 budget can't go below what is already in open trades");
  const Json out = s->patch_config({{"live_budget_usd", 150}});
  EXPECT_EQ(text::dump(out["changed"]), R"(["live_budget_usd"])");
  const Json e = s->call_on_runner([](Runner& r) {
    return Json({r.broker().cash, state_of(r.eng()).start_equity, state_of(r.eng()).peak_equity, state_of(r.eng()).day_start_equity});
  });
  EXPECT_EQ(e[0], 90.0);
  const Json before = saved(state("live"));
  // Every snapshot ever written pairs the budget with its money.
  for (const Json& snap : snapshots()) {
    const double budget = snap["cfg"]["live_budget_usd"].get<double>();
    const double cash = snap["broker"]["cash"].get<double>();
    EXPECT_TRUE((budget == 100 && cash == 40) || (budget == 150 && cash == 90)) << budget << " " << cash;
  }
  EXPECT_EQ(before["cfg"]["live_budget_usd"], 150);
  EXPECT_EQ(before["broker"]["cash"], 90.0);
  EXPECT_EQ(count(events("live"), "live budget 100.00 → 150.00"), 1);
  EXPECT_EQ(status_of(*s)["start"], 150);
}

// ema_fast 7 makes the build fail, and the budget in the same patch must fail with it. The cash
// move belongs to the new runner, so the old settings come back with 40 in cash, the same peak and
// no budget event.
TEST_F(LiveServiceTest, ABudgetChangeThatFallsBackSavesNeitherBudgetNorMoney) {
  auto s = start(options(live_cfg(), "live"));
  s->call_on_runner(hold_60);
  const Json peak = s->call_on_runner([](Runner& r) { return Json(state_of(r.eng()).peak_equity); });
  fail_builds = 1;
  EXPECT_EQ(refusal([&] { s->patch_config({{"live_budget_usd", 150}, {"ema_fast", 7}}); }),
            "500 couldn't restart with the new settings (boom) — still on the old ones");
  const Json snap = saved(state("live"));
  EXPECT_EQ(snap["cfg"]["live_budget_usd"], 100);
  EXPECT_EQ(snap["broker"]["cash"], 40.0);
  EXPECT_EQ(snap["engine"]["peak_equity"], peak);
  EXPECT_EQ(s->call_on_runner([](Runner& r) { return Json(r.broker().cash); }), 40.0);
  EXPECT_EQ(count(events("live"), "live budget 100.00 → 150.00"), 0);
}

// The refusal spells out what is open, so both the singular and the plural wording are checked.
TEST_F(LiveServiceTest, ASwitchNeedsNothingOpen) {
  auto s = start(options(live_cfg(), "live"));
  s->call_on_runner(hold_60);
  EXPECT_EQ(refusal([&] { s->patch_config({{"timeframe", "1h"}}); }),
            "400 the live bot can only switch chart speed with nothing open, and it has 1 open "
            "trade. Wait for it to close (or close it on Kraken), then apply again.");
  // The same sell order is put into the engine's pending list and among the broker's tracked
  // orders. The two lists are added up, which gives the "2 orders" below and, with the trade,
  // "them" instead of "it".
  s->call_on_runner([](Runner& r) {
    PendingOrder o;
    o.pair = "BTC/USD";
    o.side = OrderSide::kSell;
    o.qty = 0.75;
    o.price = 90.0;
    o.purpose = Purpose::kExit;
    o.meta.pos_id = 1;
    state_of(r.eng()).pending.push_back(o);
    r.live_broker()->tracked["T1"] = o;
    return Json();
  });
  EXPECT_EQ(refusal([&] { s->patch_config({{"timeframe", "1h"}}); }),
            "400 the live bot can only switch chart speed with nothing open, and it has 1 open "
            "trade and 2 orders on Kraken. Wait for them to close (or close them on Kraken), "
            "then apply again.");
  // The market is checked before open positions are looked at, so this answer comes even with a
  // trade open.
  EXPECT_EQ(refusal([&] { s->patch_config({{"market_mode", "futures"}}); }),
            "400 live trading is spot only");
}

TEST_F(LiveServiceTest, ASwitchWaitsWhileAnOrderSentBeforeACrashIsUnsettled) {
  auto s = start(options(live_cfg(), "live"));
  ASSERT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 1; }));
  // An intent is neither a position nor an order in the engine or the broker, so
  // require_flat_for_switch lets it pass. The count of open intents in switch_timeframe catches
  // it, and that refusal has no numbers in it.
  s->call_on_runner([](Runner& r) { return Json(r.state().open_intent(1.0, Json::object())); });
  EXPECT_EQ(refusal([&] { s->patch_config({{"timeframe", "1h"}}); }),
            "400 the live bot can only switch chart speed with nothing open");
  EXPECT_EQ(s->current_cfg()["timeframe"], "4h");
}

// The switch gets an event of its own, and the other settings in the patch are listed in a second
// one, without timeframe. The tick count goes from 1 to 2 without a command, because the switch
// asks for a pass itself.
TEST_F(LiveServiceTest, ASwitchWithNothingOpenCarriesOnAndPassesAtOnce) {
  auto s = start(options(live_cfg(), "live"));
  ASSERT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 1; }));
  const Json out = s->patch_config({{"timeframe", "1h"}, {"ema_fast", 5}});
  EXPECT_EQ(text::dump(out["changed"]), R"(["ema_fast","timeframe"])");
  EXPECT_EQ(s->current_cfg()["timeframe"], "1h");
  const auto ev = events("live");
  EXPECT_EQ(count(ev, "chart speed 4h → 1h: nothing was open, so the live bot switched and "
                      "carries on with the same money"), 1);
  EXPECT_EQ(count(ev, "settings changed: ema_fast"), 1);
  EXPECT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 2; }));
  EXPECT_EQ(status_of(*s)["timeframe"], "1h");
}

// The file is written twice before the build is tried, so a failed build has to undo the second
// write. The logged texts show each step in turn.
TEST_F(LiveServiceTest, AFailedSwitchPutsThePreSwitchSnapshotBackExactly) {
  ServiceOptions o = options(live_cfg(), "live");
  o.stay_up = true;
  auto s = start(std::move(o));
  // The first pass is over before the logging starts, so its own saves don't upset the count of
  // four.
  ASSERT_TRUE(eventually([&] { return s->loop_info()["ticks"] == 1; }));
  log_snapshots();
  fail_builds = 1;
  EXPECT_EQ(refusal([&] {
              s->patch_config({{"timeframe", "1h"}, {"ema_fast", 7}, {"live_budget_usd", 150}});
            }),
            "500 couldn't switch chart speed (boom) — still on 4h");
  auto texts = snapshot_texts();
  // The pre-switch save, the moved snapshot, the same pre-switch text put back, and the
  // old settings' rebuild.
  ASSERT_EQ(texts.size(), 4u);
  // The moved snapshot did reach the file before the build failed, so there is something to put
  // back.
  EXPECT_EQ(text::parse(texts[1])["cfg"]["timeframe"], "1h");
  EXPECT_EQ(texts[2], texts[0]);
  const Json now = saved(state("live"));
  EXPECT_EQ(now["cfg"]["timeframe"], "4h");
  EXPECT_EQ(now["cfg"]["live_budget_usd"], 100);
  // The budget change in the same patch is dropped along with the switch: had its 50 been added,
  // this would be 150.
  EXPECT_EQ(now["broker"]["cash"], 100.0);
  EXPECT_EQ(now["last_t"], text::parse(texts[0])["last_t"]);
  EXPECT_TRUE(s->running());

  // Now the old settings fail to build too. restart_on puts the snapshot back before it builds, so
  // the file is on 4h again even though the bot is down.
  fail_builds = 2;
  EXPECT_EQ(refusal([&] { s->patch_config({{"timeframe", "1h"}}); }), "500 restart failed twice: boom");
  EXPECT_FALSE(s->running());
  EXPECT_TRUE(s->waiting());
  texts = snapshot_texts();
  EXPECT_EQ(text::parse(texts.back())["cfg"]["timeframe"], "4h");  // put back all the same
}

// Without a client each start is refused with the same advice, whether by a change or by
// try_start. Once one is set, the same settings start the bot.
TEST_F(LiveServiceTest, AWaitingLiveBotStartsOnlyWithAKey) {
  ServiceOptions o = options(live_cfg(), "live");
  o.client = nullptr;
  o.stay_up = true;
  auto s = start(std::move(o));
  const std::string key_advice =
      "The live bot is waiting for your Kraken key. Add it under Advanced → Kraken connection; "
      "the bot starts as soon as the key checks out.";
  EXPECT_EQ(s->loop_info()["startup_problem"], key_advice);
  EXPECT_EQ(refusal([&] { s->patch_config({{"live_budget_usd", 200}}); }), "400 " + key_advice);
  // The 200 was in a start that failed, and only a successful one replaces the stored settings.
  EXPECT_EQ(s->current_cfg()["live_budget_usd"], 100);  // not remembered
  // The bot is waiting, so try_start has an answer to give, and the refusal is in it instead of
  // being thrown.
  EXPECT_EQ(text::dump(*s->try_start()),
            R"({"ok":false,"started":false,"error":")" + key_advice + R"("})");
  EXPECT_FALSE(s->has_client());
  s->set_client(std::make_shared<KrakenSpot>());
  const Json out = *s->try_start();
  EXPECT_EQ(out["started"], true);
  // try_start sends an empty patch, so the bot starts without any setting counted as changed.
  EXPECT_EQ(text::dump(out["changed"]), "[]");
  EXPECT_TRUE(s->running());
}

}  // namespace
}  // namespace qm
