// The developer command's state-file commands: the status print, a hand resume that rebases
// the peak on the equity now, and a reset that never moves a file over another.
#include "engine/tools/live/dev_commands.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/candle_store.h"
#include "engine/core/testing/engine_fixture.h"
#include "common/testing/temp_dir.h"
#include "engine/service/store/state_store.h"

namespace qm {
namespace {

using ::testing::HasSubstr;
// Rounded down to a whole hour, 1699999200, so that the 1h candles below start on hour boundaries.
constexpr int64_t T = 1'700'000'000 - 1'700'000'000 % 3600;

// Each test gets its own folder, and a clock two hours past T whose time shows up in the event
// text and the backup names.
struct DevCommandsTest : ::testing::Test {
  qm::testing::TempDir dir;
  FakeClock clock{static_cast<double>(T + 7200)};

  // A live snapshot with 1000 cash and a long of 0.1 BTC from 60000; BTC last closed at 50000.
  void write_state(const Json& paused = "drawdown 20% — paused") {
    Position p;
    p.id = 1;
    p.pair = "BTC/USD";
    p.qty = 0.1;
    p.entry = 60000;
    p.opened_t = T;
    // The odd 0.004 checks that the status print rounds a stop to two decimals.
    p.stop = 45000.004;
    Json eng = Json::object();
    // Differs from both possible results, 6000 at the latest close and 7000 at entry, so a peak
    // left alone or priced wrongly is noticed.
    eng["peak_equity"] = 9000.0;
    eng["paused_reason"] = paused;
    eng["_loss_streak"] = 3;
    eng["positions"] = Json::array({to_json(p)});
    eng["pending"] = Json::array();
    Json snap = Json::object();
    snap["cfg"] = qm::testing::engine_cfg({{"timeframe", "1h"}, {"pairs", {"BTC/USD"}}, {"live_budget_usd", 7000.0}});
    // Points at the middle one of the three candles stored below.
    snap["last_t"] = Json::object({{"BTC/USD", T}});
    snap["broker"] = Json::object({{"cash", 1000.0}, {"fees_paid", 1.5}, {"funding_paid", 0.0}});
    snap["engine"] = eng;
    snap["saved_at"] = static_cast<double>(T + 3600);
    // The store is a temporary, gone at the end of the statement, before the command under test
    // opens the same file.
    StateStore(state_path(dir.path(), Mode::live)).put_snapshot(snap);
    // Three different closes show which candle was used: 61000 would give an equity of 7100, 50000
    // gives 6000, and 40000, which lies after last_t, would give 5000.
    CandleStore(dir.path()).upsert("BTC/USD", 60, {qm::testing::flat(T - 3600, 61000), qm::testing::flat(T, 50000),
                                                   qm::testing::flat(T + 3600, 40000)});
  }
};

TEST_F(DevCommandsTest, ResumeRebasesThePeakOnTheEquityAtTheLatestPrices) {
  write_state();
  std::ostringstream out;
  resume_state(dir.path(), Mode::live, clock, out);
  EXPECT_EQ(out.str(), "cleared pause (drawdown 20% — paused)\n");
  StateStore store(state_path(dir.path(), Mode::live));
  Json snap = *store.load();
  // 1000 cash + 0.1 x 50000 (the close at last_t), not 0.1 x 60000 at entry.
  EXPECT_DOUBLE_EQ(snap["engine"]["peak_equity"].get<double>(), 6000.0);
  EXPECT_TRUE(snap["engine"]["paused_reason"].is_null());
  EXPECT_EQ(snap["engine"]["_loss_streak"], 0);
  auto ev = store.events(5);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], utc_minute_text(T + 7200) + " resumed by hand (was: drawdown 20% — paused)");
  EXPECT_TRUE(store.trades().empty());

  std::ostringstream again;
  // A second resume finds the reason already null, which shows that the first one saved its
  // change.
  resume_state(dir.path(), Mode::live, clock, again);
  EXPECT_EQ(again.str(), "cleared pause (None)\n");
  std::ostringstream none;
  // Only the live file was written, and each mode has its own, so paper has nothing to resume.
  resume_state(dir.path(), Mode::paper, clock, none);
  EXPECT_EQ(none.str(), "no state\n");
}

TEST_F(DevCommandsTest, ResetNeverMovesOverAnEarlierBackup) {
  std::ostringstream out;
  EXPECT_TRUE(reset_state(dir.path(), Mode::live, clock, out).empty());
  EXPECT_EQ(out.str(), "nothing to reset\n");
  const std::string stamp = std::to_string(T + 7200);
  write_state();
  auto first = reset_state(dir.path(), Mode::live, clock, out);
  // A null pause marks the second state, so that the two backups can be told apart at the end.
  write_state(nullptr);
  std::ostringstream second_out;
  auto second = reset_state(dir.path(), Mode::live, clock, second_out);  // the same second
  EXPECT_EQ(first.filename(), "state_live.db.bak-" + stamp);
  EXPECT_EQ(second.filename(), "state_live.db.bak-" + stamp + "-2");
  EXPECT_EQ(second_out.str(), "moved state_live.db → state_live.db.bak-" + stamp + "-2; next start is fresh\n");
  EXPECT_FALSE(std::filesystem::exists(state_path(dir.path(), Mode::live)));
  // Both old runs are whole.
  EXPECT_EQ((*StateStore(first).load())["engine"]["paused_reason"], "drawdown 20% — paused");
  EXPECT_TRUE((*StateStore(second).load())["engine"]["paused_reason"].is_null());
}

TEST_F(DevCommandsTest, StatusPrintsEquityAtTheLatestPricesPositionsAndEvents) {
  std::ostringstream none;
  print_status(dir.path(), Mode::live, none);
  EXPECT_THAT(none.str(), HasSubstr("no live state yet ("));
  write_state();
  std::ostringstream out;
  print_status(dir.path(), Mode::live, out);
  std::string s = out.str();
  EXPECT_THAT(s, HasSubstr("═══ LIVE  trend @ 1h  BTC/USD\n"));
  // 1000 + 0.1 x 50000 = 6000, and 6000 / 7000 - 1 = -14.29%.
  EXPECT_THAT(s, HasSubstr("equity $6000.00  (start $7000.00, -14.29%)   cash $1000.00   fees $1.50   trades 0  net $+0.00\n"));
  EXPECT_THAT(s, HasSubstr("⚠️  only 0 closed trades — not enough to judge the strategy\n"));
  EXPECT_THAT(s, HasSubstr("⏸  PAUSED: drawdown 20% — paused"));
  // The open loss is 0.1 x (50000 - 60000) = -1000.
  EXPECT_THAT(s, HasSubstr("  OPEN long BTC/USD 0.100000 @ 60000.00  now 50000.00  $-1000.00  stop 45000.00  tp None  [trend]\n"));
  EXPECT_THAT(s, HasSubstr("recent events:\n"));
}

}  // namespace
}  // namespace qm
