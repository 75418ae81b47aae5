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

namespace qm {
namespace {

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

// One child run of the drill, its standard output read line by line.
class Child {
 public:
  Child(const std::filesystem::path& dir, uint64_t seed) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string exe = std::string(QM_BINARY_DIR) + "/bin/quillmoor-crash-runner";
    const std::string dir_s = dir.string(), seed_s = std::to_string(seed);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(exe.c_str(), exe.c_str(), "--data-dir", dir_s.c_str(), "--seed", seed_s.c_str(),
            "--step-max", "6", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) kill_now();
    if (fd_ >= 0) close(fd_);
  }

  // Waits up to timeout_ms for the next report; false at the end of output or time-out.
  bool next_report(int timeout_ms) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        last_ = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        ++reports_;
        return true;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) return false;
      char chunk[512];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Kills the child and reads what it wrote before it died. Answers its wait status.
  int kill_now() {
    kill(pid_, SIGKILL);
    return reap();
  }
  // Waits for the child to end by itself.
  int wait_end() { return reap(); }
  // The last complete report: rows committed by then (trades, equity points, events).
  std::vector<int64_t> committed() const {
    std::istringstream in(last_);
    std::string word;
    std::vector<int64_t> n(3, 0);
    in >> word >> n[0] >> n[1] >> n[2];
    return n;
  }
  int reports() const { return reports_; }

 private:
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    while (next_report(0)) {
    }
    return status;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_, last_;
  int reports_ = 0;
};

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
    Child child(drill.path(), round);
    // Let it report 0 to 4 passes, then kill it a random 0 to 4 ms later: inside a pass,
    // a save or a rebuild, or during the build of the next runner.
    const int passes = static_cast<int>(rng() % 5);
    bool more = true;
    for (int k = 0; k < passes && more; ++k) more = child.next_report(10'000);
    int status;
    if (more) {
      usleep(static_cast<useconds_t>(rng() % 4000));
      status = child.kill_now();
    } else {
      status = child.wait_end();
    }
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
    Child last(drill.path(), 1000);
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
