// The developer command's foreground loop on a fake clock: it steps each candle as it
// closes, waits in steps of at most a second, ends on the stop flag, retries a failed pass
// with a download asked for, and saves on the way out. Then the paper command itself, run
// once over a candle store.
#include "engine/tools/live/run_loop.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "engine/core/candle_store.h"
#include "engine/core/testing/engine_fixture.h"
#include "common/testing/temp_dir.h"
#include "engine/service/store/state_store.h"
#include "engine/service/testing/fake_live_broker.h"
#include "engine/service/testing/timed_signals.h"

namespace qm {
namespace {

constexpr int64_t Q = 900;                      // one 15m candle
constexpr int64_t T0 = 1'699'999'200;           // a whole hour
using testing::StepLog;

// A fake clock that records its naps and runs a hook after each, where a test sets the stop.
class LoopClock : public FakeClock {
 public:
  using FakeClock::FakeClock;
  void sleep(double seconds) override {
    FakeClock::sleep(seconds);
    longest = std::max(longest, seconds);
    if (after_sleep) after_sleep();
  }
  double longest = 0;
  std::function<void()> after_sleep;
};

// Signals that step like timed_signals and throw once on the candle at `fail_at`.
class FailOnce : public SignalSource {
 public:
  FailOnce(std::unique_ptr<SignalSource> inner, const Candles& cs, int64_t fail_at, bool* failed)
      : inner_(std::move(inner)), cs_(cs), fail_at_(fail_at), failed_(failed) {}
  std::optional<Side> entry(std::size_t i) const override {
    if (cs_.at(i).t == fail_at_ && !*failed_) {
      *failed_ = true;
      throw std::runtime_error("signal blew up");
    }
    return inner_->entry(i);
  }
  bool exit_signal(std::size_t i, Side s) const override { return inner_->exit_signal(i, s); }
  bool filters_ok(std::size_t i, Side s) const override { return inner_->filters_ok(i, s); }
  bool in_session(std::size_t i) const override { return inner_->in_session(i); }
  std::optional<double> atr_at(std::size_t i) const override { return inner_->atr_at(i); }

 private:
  std::unique_ptr<SignalSource> inner_;
  const Candles& cs_;
  int64_t fail_at_;
  bool* failed_;
};

struct RunLoopTest : ::testing::Test {
  testing::TempDir dir;
  LoopClock clock{static_cast<double>(T0 + 2 * Q) + 5};  // candles 0 and 1 have closed
  StepLog seen;
  std::atomic<bool> stop{false};
  int64_t fail_at = -1;
  bool failed = false;

  RunLoopTest() {
    Candles cs;
    for (int k = 0; k < 8; ++k) cs.push_back(testing::flat(T0 + k * Q, 100 + k));
    CandleStore(dir.path()).upsert("BTC/USD", 15, cs);
  }

  RunnerOptions options() {
    RunnerOptions o;
    o.mode = Mode::paper;
    o.cfg = testing::engine_cfg({{"timeframe", "15m"}, {"pairs", {"BTC/USD"}}, {"order_type", "market"}});
    o.data_dir = dir.path();
    o.fetch = false;
    o.clock = &clock;
    o.signals = [this](const Json& cfg, const Candles& cs) -> std::unique_ptr<SignalSource> {
      return std::make_unique<FailOnce>(testing::timed_signals(Q, 1000, 1, &seen)(cfg, cs), cs, fail_at, &failed);
    };
    return o;
  }

  // Sets the stop flag once the clock reaches `t`.
  void stop_at(double t) {
    clock.after_sleep = [this, t] {
      if (clock.now() >= t) stop = true;
    };
  }
  // The last_t of the state file as saved.
  Json saved_last_t() { return (*StateStore(state_path(dir.path(), Mode::paper)).load())["last_t"]; }
};

TEST_F(RunLoopTest, StepsEachCandleAsItClosesUntilStoppedThenSaves) {
  Runner r(options());
  // Candle 4 closes at T0 + 5Q; stop just after the pass that steps it has begun its wait.
  stop_at(static_cast<double>(T0 + 5 * Q) + 20);
  run_forever(r, 30.0, clock, stop);

  // The newest closed candle at the start (1), then 2, 3 and 4 as each closed: each wait
  // ran to 10 seconds past the next close.
  EXPECT_EQ(seen, (StepLog{{T0 + Q, 101}, {T0 + 2 * Q, 102}, {T0 + 3 * Q, 103}, {T0 + 4 * Q, 104}}));
  EXPECT_EQ(saved_last_t(), Json::object({{"BTC/USD", T0 + 4 * Q}}));
  EXPECT_LE(clock.longest, 1.0);
  // The last wait ended at the stop, not at its end.
  EXPECT_EQ(clock.now(), static_cast<double>(T0 + 5 * Q) + 20);
}

TEST_F(RunLoopTest, AFailedPassAsksForADownloadAndRetriesAfterAMinute) {
  fail_at = T0 + 2 * Q;
  Runner r(options());
  int retry_naps = 0;  // one-second naps taken while a download was asked for
  clock.after_sleep = [&] {
    if (failed && r.next_fetch.load() == 0.0) ++retry_naps;
    if (clock.now() >= static_cast<double>(T0 + 4 * Q) + 20) stop = true;
  };
  run_forever(r, 30.0, clock, stop);
  ASSERT_TRUE(failed);
  EXPECT_EQ(retry_naps, 60);
  // The candle whose step failed is stepped on the retry; the next one when it closes.
  EXPECT_EQ(seen, (StepLog{{T0 + Q, 101}, {T0 + 2 * Q, 102}, {T0 + 3 * Q, 103}}));
  EXPECT_EQ(saved_last_t(), Json::object({{"BTC/USD", T0 + 3 * Q}}));
}

TEST_F(RunLoopTest, AStopBeforeTheFirstPassOnlySaves) {
  Runner r(options());
  stop = true;
  run_forever(r, 30.0, clock, stop);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(clock.slept(), 0.0);
  EXPECT_EQ(saved_last_t(), Json::object({{"BTC/USD", T0 + Q - 1}}));
}

TEST(WaitAfterPass, UntilTheNextDownloadWithinItsBounds) {
  testing::TempDir dir;
  FakeClock clock(static_cast<double>(T0));
  KrakenSpot client{KrakenOptions{}};  // never called: the fake broker stands in
  auto runner = [&](const std::string& mode) {
    RunnerOptions o;
    o.mode = parse_mode(mode);
    o.cfg = testing::engine_cfg({{"timeframe", "1h"}, {"pairs", {"BTC/USD"}}, {"live_budget_usd", 500.0}});
    o.data_dir = dir.path();
    o.fetch = false;
    o.clock = &clock;
    o.client = &client;
    o.live_broker = [](const Json& c, double cash, KrakenSpot&) {
      return std::make_unique<testing::FakeLiveBroker>(c, cash);
    };
    return std::make_unique<Runner>(std::move(o));
  };
  const double now = static_cast<double>(T0);
  struct Case {
    std::string mode;
    double next_fetch, poll, want;
  };
  for (const Case& c : {Case{"paper", 0.0, 30, 30}, Case{"paper", now + 10, 30, 30},
                        Case{"paper", now + 100, 30, 100}, Case{"paper", now + 5000, 30, 900},
                        Case{"live", now + 100, 45, 45}, Case{"live", now + 5000, 2000, 900},
                        Case{"live", now + 10, 5, 5}}) {
    auto r = runner(c.mode);
    r->next_fetch = c.next_fetch;
    EXPECT_EQ(wait_after_pass(*r, c.poll, now), c.want) << c.mode << " " << c.next_fetch - now << " " << c.poll;
  }
}

// The program itself: its output (both streams) and exit status.
std::pair<std::string, int> run_live(const std::string& args) {
  const char* build = std::getenv("QM_BUILD_DIR");
  const std::string cmd = "'" + std::string(build ? build : QM_BINARY_DIR) + "/bin/quillmoor-live' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(PaperCommand, OnePassOverTheCandleStoreThenTheSavedSettingsOnTheNextStart) {
  testing::TempDir dir;
  const int64_t tf = 4 * 3600;  // the default candle size
  const int64_t now = whole_seconds(SystemClock::instance());
  const int64_t newest_closed = now - now % tf - tf;
  CandleStore(dir.path()).upsert("ETH/USD", 240, {testing::flat(newest_closed - tf, 50), testing::flat(newest_closed, 51)});
  const std::string where = " --no-fetch --data-dir " + dir.path().string();

  auto [out, rc] = run_live("paper --once --pairs ETH/USD" + where);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("stepped 1 bar(s); equity $1000.00 cash $1000.00 open 0 orders 0\n"), std::string::npos) << out;
  // No settings given: the saved ones, not the defaults' pairs.
  std::tie(out, rc) = run_live("paper --once" + where);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("stepped 0 bar(s);"), std::string::npos) << out;
  Json snap = *StateStore(state_path(dir.path(), Mode::paper)).load();
  EXPECT_EQ(snap["cfg"]["pairs"], Json::array({"ETH/USD"}));
  EXPECT_EQ(snap["last_t"], Json::object({{"ETH/USD", newest_closed}}));

  std::tie(out, rc) = run_live("paper --once --set timeframe=4h" + where);  // a digit: read as JSON
  EXPECT_EQ(rc, 1) << out;
}

}  // namespace
}  // namespace qm
