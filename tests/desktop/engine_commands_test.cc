// start_engine, stop_engine and get_endpoints driven through the command handler with the
// real engine program against the test exchange.
#include <gtest/gtest.h>

#include <future>

#include "tests/desktop/desktop_rig.h"

namespace qm::desktop::testing {
namespace {

using EngineCommands = DesktopRig;

// Follows one simulation engine from launch to stop. "sim", "paper" and "simulation" all lead to
// the Mode::paper slot, so only the first call may create a process; the later ones must answer
// the same port from the same pid.
TEST_F(EngineCommands, StartsOnePaperEngineForEveryPaperWord) {
  auto first = run("start_engine", {{"mode", "sim"}});
  ASSERT_TRUE(first.ok) << first.error << "\n" << read_text(console_log_file(data_, Mode::paper));
  ASSERT_TRUE(first.value.is_number_unsigned());
  const pid_t pid = slot_pid(Mode::paper);
  // The answered port must be the one the engine published in its runtime file.
  EXPECT_EQ(read_runtime_port(data_, Mode::paper), first.value.get<uint16_t>());
  // The same engine answers for the other paper words, with no second launch.
  for (const char* word : {"paper", "simulation"}) {
    auto again = run("start_engine", {{"mode", word}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(slot_pid(Mode::paper), pid);
  }
  // Without a mode the search covers both modes, so this also rules out a second engine outside
  // the slots.
  EXPECT_EQ(find_engine_pids(data_, std::nullopt), std::vector<pid_t>{pid});
  // Mode words match exactly: other capitals or a leading space make them unknown.
  for (const char* word : {"Sim", "PAPER", " live", "demo"})
    EXPECT_EQ(run("start_engine", {{"mode", word}}).error, "unknown mode") << word;

  auto ends = run("get_endpoints");
  ASSERT_TRUE(ends.ok);
  const std::string port = std::to_string(first.value.get<int>());
  const std::string logs = R"(,"log":")" + data_.string() + "/quillmoor_";
  // The whole answer is rebuilt from values already known, so a renamed, reordered or missing
  // field fails here. The live half shows the shape for an engine that never ran: null port and
  // url, but still a log path.
  EXPECT_EQ(ends.value.dump(),
            R"({"token":")" + token() + R"(","sim":{"running":true,"port":)" + port + R"(,"url":"http://127.0.0.1:)" + port +
                R"(","stopped_unexpectedly":false)" + logs + R"(paper.log"},"live":{"running":false,"port":null,"url":null,)" +
                R"("stopped_unexpectedly":false)" + logs + R"(live.log"},"data_dir":")" + data_.string() +
                R"(","credentials":false,"server":null})");

  // Stopping waits for the engine's orderly end and leaves nothing behind.
  auto stop = run("stop_engine", {{"mode", "paper"}});
  ASSERT_TRUE(stop.ok) << stop.error;
  EXPECT_EQ(stop.value, nullptr);
  EXPECT_EQ(slot_pid(Mode::paper), -1);
  // alive() also counts a zombie, so this proves that the stop reaped the process and did not just
  // signal it.
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(runtime_file(data_, Mode::paper)));
  EXPECT_TRUE(run("stop_engine", {{"mode", "live"}}).ok);  // nothing ran: still null
}

// The engine is killed behind the desktop's back with SIGKILL, which leaves it no chance to remove
// its runtime file. The desktop therefore has to notice the death from the process itself, report
// it as unexpected, and still accept a new start.
TEST_F(EngineCommands, CrashedEngineIsReapedAndRelaunched) {
  auto first = run("start_engine", {{"mode", "paper"}});
  ASSERT_TRUE(first.ok) << first.error;
  const pid_t crashed = slot_pid(Mode::paper);
  ::kill(crashed, SIGKILL);
  // The runtime file is still there, but a dead engine has no port.
  ASSERT_TRUE(eventually([&] { return !run("get_endpoints").value["sim"]["running"].get<bool>(); }));
  EXPECT_TRUE(fs::exists(runtime_file(data_, Mode::paper)));
  Json sim = run("get_endpoints").value["sim"];
  EXPECT_EQ(sim["running"], false);
  EXPECT_EQ(sim["port"], nullptr);
  EXPECT_EQ(sim["url"], nullptr);
  EXPECT_EQ(sim["stopped_unexpectedly"], true);

  auto second = run("start_engine", {{"mode", "sim"}});
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_NE(slot_pid(Mode::paper), crashed);
  EXPECT_EQ(::waitpid(crashed, nullptr, WNOHANG), -1);  // reaped: no zombie left behind
  sim = run("get_endpoints").value["sim"];
  // The port must come from the new engine's file and not from the one the crashed engine left;
  // the relaunch also clears the unexpected-stop flag.
  EXPECT_EQ(sim["port"], second.value);
  EXPECT_EQ(sim["stopped_unexpectedly"], false);
  // A stop asked for is no surprise.
  ASSERT_TRUE(run("stop_engine", {{"mode", "sim"}}).ok);
  EXPECT_EQ(run("get_endpoints").value["sim"]["stopped_unexpectedly"], false);
}

TEST_F(EngineCommands, StartFailuresQuoteTheConsole) {
  // Terms and key are files in the home and data folders, not part of the state, so they outlast
  // the new state that use_fake_engine makes for each case and let the live rows reach a launch.
  accept_terms();
  save_key();
  // The first script prints four lines that aren't blank, on both output streams. The error keeps
  // the last three, joined with " | ", so "first" drops out, the blank lines are skipped and the
  // spaces around "second" stay. A script that prints nothing gets no colon and no quote. The
  // third never publishes a port, so the start gives up while its process stays in the slot.
  struct Case {
    const char* mode;
    std::string script;
    std::string error;
    bool still_running;
  } cases[] = {
      {"sim", "echo first\necho\necho '  second  '\necho '   '\necho third >&2\necho fourth\nexit 1",
       "the simulation engine stopped as it started:   second   | third | fourth", false},
      {"live", "exit 3", "the live engine stopped as it started", false},
      {"paper", FAKE_WAIT, "the simulation engine didn't start in time", true},
  };
  for (const auto& c : cases) {
    use_fake_engine(c.script);
    // The rig's 60 s would make the row that never publishes a port very slow.
    state_->timings.ready_timeout = 300ms;
    auto out = run("start_engine", {{"mode", c.mode}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
    Mode mode = *find_mode_alias(c.mode);
    EXPECT_EQ(engine_running(*state_, mode), c.still_running) << c.mode;
    if (c.still_running) {
      EXPECT_TRUE(alive(slot_pid(mode)));
      // state_ is replaced below, and TearDown takes children only from the state it finds then,
      // so this one is ended here.
      state_->engines.lock()->take(mode)->kill_and_reap();
    }
  }

  state_ = make_state(root_ / "nowhere");
  EXPECT_EQ(run("start_engine", {{"mode", "sim"}}).error,
            "engine binary 'quillmoor-engine' not found in the app bundle (looked in " + (root_ / "nowhere").string() +
                "/binaries/ and " + (root_ / "nowhere").string() + "/)");
  // Found in binaries/ first; a program that cannot run answers the system's reason.
  write_text(root_ / "nowhere" / "binaries" / ENGINE_PROGRAM, "not a program");
  // write_text sets no execute permission, so the launch itself fails. Live gets this far because
  // its terms and key were saved at the top.
  EXPECT_EQ(run("start_engine", {{"mode", "live"}}).error, "couldn't start the live engine: Permission denied");
}

// Adds and removes one condition at a time to pin the order of the checks: a saved server refuses
// first, then missing terms, then a missing key. When several conditions fail, the message is that
// of the earliest check.
TEST_F(EngineCommands, LiveIsRefusedForTermsThenKeyAndBothModesForAServer) {
  use_fake_engine(FAKE_OPTIONS + FAKE_PUBLISH + FAKE_WAIT);
  const std::string terms =
      "Accept the licence and the risk disclosure first (Legal & risk in the sidebar) — the live bot trades real money.";
  const std::string key =
      "Save your Kraken API key first (Advanced → Kraken connection) — the live bot needs it to trade.";
  EXPECT_EQ(run("start_engine", {{"mode", "live"}}).error, terms);
  save_key();
  EXPECT_EQ(run("start_engine", {{"mode", "live"}}).error, terms);
  // Now the terms are there and the key is not, the only combination that gives the key text.
  fs::remove(home_ / ".quillmoor" / "credentials.json");
  accept_terms();
  EXPECT_EQ(run("start_engine", {{"mode", "live"}}).error, key);
  // An older acceptance does not count.
  write_text(data_ / "legal_acceptance.json", R"({"accepted_version":"2025-01-01"})");
  save_key();
  EXPECT_EQ(run("start_engine", {{"mode", "live"}}).error, terms);
  accept_terms();
  auto live = run("start_engine", {{"mode", "live"}});
  ASSERT_TRUE(live.ok) << live.error;
  EXPECT_EQ(live.value, 4242);

  // The leading space shows that the message quotes the host exactly as it was saved.
  save_server(" root@srv-1");
  const std::string server =
      "Your bots run on your server ( root@srv-1), so this app doesn't run its own. To run them on this computer "
      "again, use the Server tab → Move the bots back here.";
  // With the terms gone too, the server text must still win. The live engine started above is
  // still in its slot, so the server check also comes before any answer from a running engine.
  fs::remove(data_ / "legal_acceptance.json");
  for (const char* mode : {"live", "sim"}) EXPECT_EQ(run("start_engine", {{"mode", mode}}).error, server) << mode;
  EXPECT_EQ(slot_pid(Mode::paper), -1);
}

// A start that waits for its port blocks neither the other commands nor a stop, and a stop
// ends that wait with the stopped-as-it-started text.
TEST_F(EngineCommands, WaitingStartLeavesOtherCommandsFree) {
  // This script never publishes a port, so the start keeps waiting, for up to the rig's 60 s,
  // until the stop below ends it.
  use_fake_engine(FAKE_WAIT);
  // A token file with nothing but white space counts as no token, hence "token":null in the answer
  // below.
  write_text(home_ / ".quillmoor" / "api_token", " \n\t ");
  std::promise<CommandOutcome> started;
  dispatch_async(*state_, "start_engine", {{"mode", "sim"}}, [&](CommandOutcome o) { started.set_value(std::move(o)); });
  // The slot is filled before the port is known; from here on the start is in its waiting phase.
  ASSERT_TRUE(eventually([&] { return alive(slot_pid(Mode::paper)); }));

  std::promise<CommandOutcome> ends;
  dispatch_async(*state_, "get_endpoints", Json::object(), [&](CommandOutcome o) { ends.set_value(std::move(o)); });
  auto ends_now = ends.get_future();
  // 10 s is well below the 60 s ready timeout, so a ready answer cannot have waited for the start
  // to give up.
  ASSERT_EQ(ends_now.wait_for(10s), std::future_status::ready);
  const std::string logs = R"(,"log":")" + data_.string() + "/quillmoor_";
  EXPECT_EQ(ends_now.get().value.dump(),
            R"({"token":null,"sim":{"running":true,"port":null,"url":null,"stopped_unexpectedly":false)" + logs +
                R"(paper.log"},"live":{"running":false,"port":null,"url":null,"stopped_unexpectedly":false)" + logs +
                R"(live.log"},"data_dir":")" + data_.string() + R"(","credentials":false,"server":null})");

  // While a launch holds the lock, get_endpoints still answers at once.
  {
    // Held only within this block, so the stop below finds the lock free again.
    auto held = state_->engines.lock();
    std::promise<CommandOutcome> during;
    dispatch_async(*state_, "get_endpoints", Json::object(), [&](CommandOutcome o) { during.set_value(std::move(o)); });
    auto f = during.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get().value["sim"]["running"].get<bool>());
  }

  // Taken before the stop, which empties the slot.
  const pid_t pid = slot_pid(Mode::paper);
  auto stop = run("stop_engine", {{"mode", "simulation"}});
  EXPECT_TRUE(stop.ok);
  EXPECT_FALSE(alive(pid));
  auto start = started.get_future();
  ASSERT_EQ(start.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(start.get().error, "the simulation engine stopped as it started");
}

}  // namespace
}  // namespace qm::desktop::testing
