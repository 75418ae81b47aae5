// The sweeps, the stop grace and what every engine inherits, with fake engine scripts.
#include <fcntl.h>
#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/desktop/desktop_rig.h"

namespace qm::desktop::testing {
namespace {

using Supervision = DesktopRig;

TEST_F(Supervision, LaunchSweepsOnlyLeftoversOfItsFolderAndMode) {
  use_fake_engine(FAKE_OPTIONS + FAKE_PUBLISH + FAKE_WAIT);
  const pid_t same = start_leftover(data_, "paper");
  const pid_t other_mode = start_leftover(data_, "live");
  const pid_t longer_folder = start_leftover(data_.string() + "-test", "paper");
  const pid_t blank_folder = start_leftover(data_.string() + " 2", "paper");
  auto out = run("start_engine", {{"mode", "paper"}});
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(exit_of(same), 128 + SIGTERM);
  for (pid_t pid : {other_mode, longer_folder, blank_folder}) EXPECT_TRUE(alive(pid)) << pid;
  EXPECT_EQ(find_engine_pids(data_, Mode::paper), std::vector<pid_t>{slot_pid(Mode::paper)});
}

TEST_F(Supervision, GraceThenKillOnlyForProcessesStillShownAsEngines) {
  EXPECT_EQ(Timings{}.stop_grace, 35s);  // an engine's final save may take 30 s plus its request threads
  EXPECT_EQ(Timings{}.stop_poll, 200ms);
  state_->timings.stop_grace = 300ms;
  // A leftover that ignores TERM is killed after the grace; one that ends within it is not.
  const pid_t stubborn = start_leftover(data_, "live", "trap '' TERM");
  const pid_t orderly = start_leftover(data_, "live", "trap 'sleep 0.1; exit 0' TERM");
  // An id now used by another program gets TERM like the rest but never "-9": `ps` no
  // longer shows it as an engine.
  const pid_t reused = spawn_child({.argv = {"sh", "-c", "trap '' TERM; while :; do sleep 0.05; done"}});
  terminate_and_wait({stubborn, orderly, reused}, state_->timings);
  EXPECT_EQ(exit_of(stubborn), 128 + SIGKILL);
  EXPECT_EQ(exit_of(orderly), 0);
  EXPECT_TRUE(alive(reused));
  ::kill(reused, SIGKILL);
  exit_of(reused);
}

TEST_F(Supervision, AReapedChildsIdIsNeverSignalled) {
  // A handle whose process is known to have ended, while its id belongs to some other
  // program (here a process that is not our child, so the status query fails at once).
  auto other = run_and_capture({"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"});
  ASSERT_TRUE(other);
  const pid_t stranger = std::stoi(*other);
  auto child = std::make_shared<EngineChild>(stranger);
  EXPECT_FALSE(child->running());
  for (bool wait : {false, true}) {
    state_->engines.lock()->put(Mode::live, child);
    stop_local_engine(data_, Mode::live, *state_->engines.lock(), wait, state_->timings);
    EXPECT_EQ(state_->engines.peek(Mode::live), nullptr);
    EXPECT_TRUE(alive(stranger)) << "wait " << wait;
  }
  ::kill(stranger, SIGKILL);
}

// An engine starts with an empty signal mask, default handlers, only descriptors 0-2, the
// engine's own variables removed from its environment and the documented command line, even
// when the launching thread blocks TERM and the program holds an inheritable descriptor.
TEST_F(Supervision, EveryEngineStartsClean) {
  accept_terms();
  save_key();
  // The shell reads its own mask with builtins, before it has started anything: around
  // each fork bash blocks INT, TERM and CHLD for a moment, so a reader in a child of its
  // own could catch that instead of what the spawn handed over.
  use_fake_engine(
      "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status\n"
      "ls -l /proc/$$/fd | grep -q leak && echo leaked\n"
      "echo \"env ${KRAKEN_API_KEY-x}${KRAKEN_API_SECRET-x}${QUILLMOOR_API_TOKEN-x}${QUILLMOOR_HOME-x} "
      "${QUILLMOOR_KRAKEN_URL:+url}\"\n"
      "echo \"args $*\"\n"
      "exit 1",
      "/bin/bash");  // bash keeps the signal mask it was started with (dash clears it)
  for (const char* var : {"KRAKEN_API_KEY", "KRAKEN_API_SECRET", "QUILLMOOR_API_TOKEN", "QUILLMOOR_HOME"})
    ::setenv(var, "secret", 1);
  const int leak = ::open((root_ / "leak").c_str(), O_WRONLY | O_CREAT, 0600);  // inheritable on purpose
  std::string error;
  std::thread launcher([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    ::signal(SIGUSR1, SIG_IGN);
    error = run("start_engine", {{"mode", "live"}}).error;
  });
  launcher.join();
  ::signal(SIGUSR1, SIG_DFL);
  ::close(leak);
  for (const char* var : {"KRAKEN_API_KEY", "KRAKEN_API_SECRET", "QUILLMOOR_API_TOKEN", "QUILLMOOR_HOME"})
    ::unsetenv(var);
  const std::string d = data_.string();
  EXPECT_THAT(error, ::testing::EndsWith(" | env xxxx url | args --mode live --port 0 --data-dir " + d +
                       " --log-file " + d + "/quillmoor_live.log --stay-up --if-new-preset trend_rider "
                       "--supervisor-pid " + std::to_string(::getpid()) + " --confirm-live"));
  // Nothing is blocked, and neither TERM nor what this program ignores (USR1 here, PIPE
  // in the test framework) is ignored.
  std::istringstream console(read_text(console_log_file(data_, Mode::live)));
  std::string blocked, ignored;
  console >> blocked >> blocked >> ignored >> ignored;
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (bit(SIGTERM) | bit(SIGUSR1) | bit(SIGPIPE)), 0u) << ignored;
  EXPECT_EQ(read_text(console_log_file(data_, Mode::live)).find("leaked"), std::string::npos);
}

}  // namespace
}  // namespace qm::desktop::testing
