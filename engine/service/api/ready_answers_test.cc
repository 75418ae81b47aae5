#include "engine/service/api/ready_answers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/text/json.h"
#include "engine/core/candle_store.h"
#include "engine/core/testing/engine_fixture.h"
#include "engine/core/testing/engine_state.h"
#include "engine/service/api/views.h"
#include "engine/service/bot/service.h"
#include "engine/service/store/state_store.h"
#include "engine/service/testing/state_file.h"

namespace qm {
namespace {

using qm::testing::state_of;

constexpr int64_t NOW = 1'700'006'400;  // a 4-hour boundary

// Until pred holds or ten seconds have passed (for file events, which come a moment after
// the write).
template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 10'000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// A paper bot on two pairs of stored candles, run by a real Service, and the answers over
// its state file as the routes keep them.
class ReadyAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CandleStore store(dir.path());
    Candles btc, eth;
    for (int k = 20; k >= 1; --k) {
      btc.push_back(testing::flat(NOW - k * 14400, 80));
      eth.push_back(testing::flat(NOW - k * 14400, 50));
    }
    store.upsert("BTC/USD", 240, btc);
    store.upsert("ETH/USD", 240, eth);
    ServiceOptions o;
    o.initial_cfg = testing::engine_cfg({{"pairs", {"BTC/USD", "ETH/USD"}}, {"timeframe", "4h"}});
    o.data_dir = dir.path();
    o.fetch = false;
    o.clock = &clock;
    o.signals = testing::scripted_factory();
    svc = std::make_unique<Service>(std::move(o));
    ASSERT_EQ(svc->start(10), std::nullopt);
    // After its first pass the loop waits for commands: nothing saves behind the test's back.
    // A pass counts itself before it tells of its change, so a command's round trip makes
    // sure the pass is over before the answers keep their first texts.
    ASSERT_TRUE(eventually([&] { return svc->loop_info()["ticks"] == 1; }));
    svc->call_on_runner([](Runner&) { return Json(); });
    views = std::make_unique<ReadViews>(svc->mode(), svc->data_dir(), svc->candle_dir(), svc->clock());
    watch = std::make_unique<FileWatch>(
        std::vector<std::filesystem::path>{state_path(dir.path(), Mode::paper), dir.path() / "candles.db"});
    ready = std::make_unique<ReadyAnswers>(*views, *svc, watch.get());
  }
  void TearDown() override { svc->stop(); }

  // What the routes answered before the answers were kept: read and written per request.
  std::string status_now() {
    ReadViews fresh(svc->mode(), svc->data_dir(), svc->candle_dir(), svc->clock());
    return text::dump(status_payload(fresh, *svc));
  }
  std::string positions_now() {
    ReadViews fresh(svc->mode(), svc->data_dir(), svc->candle_dir(), svc->clock());
    return text::dump(fresh.positions());
  }
  // Runs fn on the loop thread, then saves, as a pass or a command does.
  void on_loop(const std::function<void(Runner&)>& fn) {
    svc->call_on_runner([&](Runner& r) {
      fn(r);
      r.save();
      return Json();
    });
  }

  testing::TempDir dir;
  FakeClock clock{static_cast<double>(NOW) + 5};
  std::unique_ptr<Service> svc;
  std::unique_ptr<ReadViews> views;
  std::unique_ptr<FileWatch> watch;
  std::unique_ptr<ReadyAnswers> ready;
};

TEST_F(ReadyAnswersTest, AnswersAreByteForByteThoseWorkedOutPerRequest) {
  ASSERT_TRUE(watch->watching());
  EXPECT_EQ(ready->status(), status_now());
  EXPECT_EQ(ready->status(), status_now());  // kept
  EXPECT_EQ(ready->positions(), positions_now());
  // The uptime moves with the clock while nothing else changes.
  const std::string before = ready->status();
  clock.advance(0.3);
  const std::string after = ready->status();
  EXPECT_EQ(after, status_now());
  EXPECT_NE(after, before);
  EXPECT_EQ(Json::parse(after)["uptime_seconds"], 0.3);
  clock.advance(1e-3);  // rounds to the same tenth: the same text
  EXPECT_EQ(ready->status(), after);
}

TEST_F(ReadyAnswersTest, AMovedUptimeAloneIsWrittenIntoTheKeptText) {
  ready->status();
  const uint64_t renders = ready->status_renders();
  for (int i = 1; i <= 5; ++i) {
    clock.advance(0.5);
    EXPECT_EQ(ready->status(), status_now());
  }
  // Five new uptimes, no body worked out again.
  EXPECT_EQ(ready->status_renders(), renders);
}

TEST_F(ReadyAnswersTest, ASaveOfTheLoopIsSeenByTheNextRequest) {
  ready->status();
  ready->positions();
  // A position opened and a pause set in one save of the loop thread; no file event is
  // waited for: the request right after the save must already see it.
  on_loop([](Runner& r) {
    Position p;
    p.id = 9;
    p.pair = "BTC/USD";
    p.qty = 2;
    p.entry = 70;
    p.high_water = 70;
    state_of(r.eng()).positions.push_back(p);
    state_of(r.eng()).paused_reason = "paused by you";
  });
  const Json status = Json::parse(ready->status());
  EXPECT_EQ(status["open_positions"], 1);
  EXPECT_EQ(status["paused_reason"], "paused by you");
  EXPECT_EQ(Json::parse(ready->positions())["positions"][0]["unrealized"], 20.0);  // (80 - 70) x 2
  EXPECT_EQ(ready->status(), status_now());
  EXPECT_EQ(ready->positions(), positions_now());

  // A command changes the loop health record with its save.
  svc->pause();
  EXPECT_EQ(ready->status(), status_now());
}

TEST_F(ReadyAnswersTest, RequestThreadsArrivingTogetherAfterASaveAllSeeIt) {
  // One of them works each body out while the others wait for it: none may get the text
  // from before the save, whichever thread it was kept by.
  constexpr int THREADS = 8;
  for (int round = 1; round <= 3; ++round) {
    on_loop([round](Runner& r) {
      Position p;
      p.id = round;
      p.pair = "ETH/USD";
      p.qty = 1;
      p.entry = 40;
      p.high_water = 40;
      state_of(r.eng()).positions.push_back(p);
    });
    const std::string status = status_now();
    const std::string positions = positions_now();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i)
          if (ready->status() != status || ready->positions() != positions) ++wrong;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0) << "round " << round;
    EXPECT_EQ(Json::parse(status)["open_positions"], round);
  }
}

TEST_F(ReadyAnswersTest, WritesOfOtherProcessesAreSeenThroughTheWatch) {
  ready->status();
  // Another connection to the candle store, as the other mode's engine or the data tool
  // would make, rewrites the candles the bot is valued at.
  Candles btc;
  for (int k = 20; k >= 1; --k) btc.push_back(testing::flat(NOW - k * 14400, 90));
  CandleStore(dir.path()).upsert("BTC/USD", 240, btc);
  EXPECT_TRUE(eventually([&] { return Json::parse(ready->status())["prices"]["BTC/USD"] == 90.0; }));
  EXPECT_EQ(ready->status(), status_now());
}

TEST_F(ReadyAnswersTest, CandlesWrittenOffTheLoopAreAnnouncedNotWaitedFor) {
  // A watch that sees none of these files: only the announcement tells of the write.
  FileWatch elsewhere({dir.path() / "other.db"});
  ReadyAnswers answers(*views, *svc, &elsewhere);
  answers.status();
  Candles eth;
  for (int k = 20; k >= 1; --k) eth.push_back(testing::flat(NOW - k * 14400, 55));
  CandleStore(dir.path()).upsert("ETH/USD", 240, eth);
  EXPECT_EQ(Json::parse(answers.status())["prices"]["ETH/USD"], 50.0);  // still the kept text
  answers.candles_written();
  EXPECT_EQ(Json::parse(answers.status())["prices"]["ETH/USD"], 55.0);
  EXPECT_EQ(answers.status(), status_now());
}

TEST_F(ReadyAnswersTest, WithoutAWatchEveryRequestReadsTheFiles) {
  ReadyAnswers unwatched(*views, *svc, nullptr);
  unwatched.status();
  Json snap = *StateStore(state_path(dir.path(), Mode::paper)).load();
  snap["broker"]["cash"] = 123.0;
  testing::StateFile(state_path(dir.path(), Mode::paper)).put_snapshot(snap);
  EXPECT_EQ(Json::parse(unwatched.status())["cash"], 123.0);
  EXPECT_EQ(unwatched.status(), status_now());
  EXPECT_EQ(unwatched.positions(), positions_now());
}

}  // namespace
}  // namespace qm
