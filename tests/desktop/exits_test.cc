// The start-up sweep, the local engine starts and the stops on quitting, with fake engines.
#include <gtest/gtest.h>

#include "desktop/core/exits.h"
#include "tests/desktop/desktop_rig.h"

namespace qm::desktop::testing {
namespace {

using Exits = DesktopRig;

// Terms and key are saved, so the server record is the only reason why no engine starts. The sweep
// goes by data folder: both leftovers of this one are ended, while the engine of another folder
// must survive.
TEST_F(Exits, StartupWithASavedServerSweepsButStartsNothing) {
  use_fake_engine(FAKE_OPTIONS + FAKE_PUBLISH + FAKE_WAIT);
  accept_terms();
  save_key();
  save_server();
  const pid_t paper = start_leftover(data_, "paper");
  const pid_t live = start_leftover(data_, "live");
  const pid_t elsewhere = start_leftover(root_ / "other", "paper");
  write_text(runtime_file(data_, Mode::paper), R"({"port": 1})");
  write_text(runtime_file(data_, Mode::live), R"({"port": 2})");
  startup_cleanup(*state_);
  // The leftovers are the test's own children, so their exit can be read here. 128 + SIGTERM shows
  // they were asked to end and not killed outright.
  EXPECT_EQ(exit_of(paper), 128 + SIGTERM);
  EXPECT_EQ(exit_of(live), 128 + SIGTERM);
  EXPECT_TRUE(alive(elsewhere));
  EXPECT_FALSE(fs::exists(runtime_file(data_, Mode::paper)));
  EXPECT_FALSE(fs::exists(runtime_file(data_, Mode::live)));
  EXPECT_EQ(slot_pid(Mode::paper), -1);
  EXPECT_EQ(slot_pid(Mode::live), -1);
}

TEST_F(Exits, LiveStartsOnlyWithKeyAndTermsAndNothingRunsTwice) {
  use_fake_engine(FAKE_OPTIONS + FAKE_PUBLISH + FAKE_WAIT);
  struct Case {
    // The simulation starts in every row; live needs terms, key and allow_live together, so only
    // the last row starts it.
    bool terms, key, allow_live, live_starts;
  } cases[] = {
      {false, false, true, false},
      {true, false, true, false},
      {false, true, true, false},
      {true, true, false, false},
      {true, true, true, true},
  };
  for (const auto& c : cases) {
    // The files outlast a case, so each row begins by removing what the one before it saved.
    fs::remove(data_ / "legal_acceptance.json");
    fs::remove(home_ / ".quillmoor" / "credentials.json");
    if (c.terms) accept_terms();
    if (c.key) save_key();
    start_local_engines(*state_, c.allow_live);
    EXPECT_TRUE(alive(slot_pid(Mode::paper)));
    EXPECT_EQ(slot_pid(Mode::live) > 0, c.live_starts) << c.terms << c.key << c.allow_live;
    // Empties both slots, or the next row would find this row's engines still running.
    stop_engines_and_wait(*state_);
  }
  // Started at start-up, and not again while the engines run.
  startup_cleanup(*state_);
  // The last row left terms and key on disk, so the start-up launches both engines.
  const pid_t paper = slot_pid(Mode::paper), live = slot_pid(Mode::live);
  ASSERT_TRUE(alive(paper) && alive(live));
  start_local_engines(*state_, true);
  EXPECT_EQ(slot_pid(Mode::paper), paper);
  EXPECT_EQ(slot_pid(Mode::live), live);
  EXPECT_EQ(find_engine_pids(data_, std::nullopt).size(), 2u);
}

TEST_F(Exits, NoWaitStopEmptiesBothSlotsAndFilesAtOnce) {
  // Engines that, on TERM, save until the test lets them go: the stop sends TERM and returns.
  use_fake_engine(FAKE_OPTIONS + FAKE_PUBLISH +
                  "trap 'touch \"$dir/term_$mode\"; while [ ! -e \"$dir/saved\" ]; do sleep 0.05; done; exit 0' TERM\n" +
                  FAKE_WAIT);
  accept_terms();
  save_key();
  start_local_engines(*state_, true);
  ASSERT_TRUE(eventually([&] {
    return fs::exists(runtime_file(data_, Mode::paper)) && fs::exists(runtime_file(data_, Mode::live));
  }));
  // Noted before the stop, because the slots forget their children at once and the test must reap
  // them itself.
  const pid_t paper = slot_pid(Mode::paper), live = slot_pid(Mode::live);
  stop_engines_no_wait(*state_);
  EXPECT_EQ(slot_pid(Mode::paper), -1);
  EXPECT_EQ(slot_pid(Mode::live), -1);
  EXPECT_FALSE(fs::exists(runtime_file(data_, Mode::paper)));
  EXPECT_FALSE(fs::exists(runtime_file(data_, Mode::live)));
  // The trap creates term_<mode> in the data folder, which proves that TERM reached each engine.
  // Both then loop until "saved" exists, so they must still be alive on the next line.
  EXPECT_TRUE(eventually([&] { return fs::exists(data_ / "term_paper") && fs::exists(data_ / "term_live"); }));
  EXPECT_TRUE(alive(paper) && alive(live));
  write_text(data_ / "saved", "");
  // Exit code 0 comes from the end of the trap; an engine killed by a signal would give 128 plus
  // its number.
  EXPECT_EQ(exit_of(paper), 0);
  EXPECT_EQ(exit_of(live), 0);
  stop_engines_no_wait(*state_);  // the second pass of a normal quit finds nothing to do
}

}  // namespace
}  // namespace qm::desktop::testing
