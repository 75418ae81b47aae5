// A paper bot's process killed with SIGKILL at random moments (during passes, saves and
// signal rebuilds), many times over: after each kill the state file must pass SQLite's
// integrity check, keep every row it had committed, balance its books and resume; and the
// drill must end with exactly the records of an uninterrupted run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/sqlite.h"
#include "common/testing/temp_dir.h"
#include "engine/service/store/state_store.h"
#include "engine/tools/crash_runner/crash_runner.h"
#include "tests/support/drill_child.h"

namespace qm {
namespace {

using testing::Child;

struct Records {
  std::vector<Trade> trades;
  EquityPoints equity;
  std::vector<std::string> events;
};

Records read_records(const std::filesystem::path& file) {
  StateStore store(file);
  return {store.trades(), store.equity(), store.events(1'000'000)};
}

template <typename T>
bool starts_with(const std::vector<T>& all, const std::vector<T>& head) {
  return head.size() <= all.size() && std::equal(head.begin(), head.end(), all.begin());
}

TEST(CrashDrill, AKilledBotLeavesAWholeFileThatResumes) {
  LogCapture quiet;  // the reference run's event lines
  testing::TempDir drill, reference;
  crash::fill_store(drill.path());
  crash::fill_store(reference.path());
  crash::run(reference.path(), 99, 3, -1);
  const Records want = read_records(reference.path() / "state_paper.db");
  const std::filesystem::path file = drill.path() / "state_paper.db";

  std::mt19937_64 rng(20261217);
  Records seen;
  int kills = 0, finished = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  for (uint64_t round = 1; round <= 60 && std::chrono::steady_clock::now() < deadline; ++round) {
    Child child({"--data-dir", drill.path().string(), "--seed", std::to_string(round), "--step-max", "6"});
    // Let it report 0 to 4 passes, then kill it a random 0 to 4 ms later: inside a pass,
    // a save or a rebuild, or during the build of the next runner.
    const int passes = static_cast<int>(rng() % 5);
    const int status = child.kill_after(passes, static_cast<unsigned>(rng() % 4000));
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
      ++finished;
    }

    if (!std::filesystem::exists(file)) continue;  // killed before it opened the file
    {
      sqlite::Database db(file.string(), sqlite::kReadWrite, 5000);
      auto check = db.prepare("PRAGMA integrity_check");
      ASSERT_TRUE(check.step());
      ASSERT_EQ(check.column_text(0), "ok") << "round " << round;
    }
    Records now = read_records(file);
    ASSERT_TRUE(starts_with(now.trades, seen.trades)) << "round " << round;
    ASSERT_TRUE(starts_with(now.equity, seen.equity)) << "round " << round;
    ASSERT_TRUE(starts_with(now.events, seen.events)) << "round " << round;
    if (child.reports() > 0) {
      std::vector<int64_t> n = child.committed();
      ASSERT_GE(static_cast<int64_t>(now.trades.size()), n[0]) << "round " << round;
      ASSERT_GE(static_cast<int64_t>(now.equity.size()), n[1]) << "round " << round;
      ASSERT_GE(static_cast<int64_t>(now.events.size()), n[2]) << "round " << round;
    }
    if (StateStore(file).load()) {
      ASSERT_NEAR(crash::ledger_gap(file), 0.0, 1e-6) << "round " << round;
    }
    seen = std::move(now);
    if (finished) break;
  }
  EXPECT_GE(kills, 20);
  RecordProperty("kills", kills);
  std::printf("crash drill: %d kills, finished by a child: %s\n", kills, finished ? "yes" : "no");

  // A last run to the end, then the records are those of the run that was never killed.
  if (!finished) {
    Child last({"--data-dir", drill.path().string(), "--seed", "1000", "--step-max", "6"});
    int status = last.wait_end();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const Records got = read_records(file);
  EXPECT_EQ(got.trades, want.trades);
  EXPECT_EQ(got.equity, want.equity);
  EXPECT_EQ(got.events, want.events);
  EXPECT_GT(want.trades.size(), 100u);
  EXPECT_NEAR(crash::ledger_gap(file), 0.0, 1e-6);
}

}  // namespace
}  // namespace qm
