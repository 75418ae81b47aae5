// The command table: names, argument checks, the commands not built yet, and the record
// commands as the page calls them.
#include <gtest/gtest.h>

#include "desktop/core/exits.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/server_record.h"
#include "tests/desktop/desktop_rig.h"

namespace qm::desktop::testing {
namespace {

using Dispatch = DesktopRig;

// Each error is compared as a whole text, which also shows which check came first: "Paper" is a
// string, so it passes the argument check and fails only as a mode word, while the number 1 fails
// the argument check itself.
TEST_F(Dispatch, NamesAndArgumentsAreCheckedBeforeAnyCommandRuns) {
  EXPECT_EQ(command_names(),
            (std::vector<std::string>{"get_endpoints", "start_engine", "stop_engine", "legal_status",
                                      "record_legal_acceptance", "check_update", "install_update", "server_info",
                                      "server_key", "server_log", "server_pending", "server_install",
                                      "server_control", "server_disconnect"}));
  // The rows run from unknown names, through missing or wrongly typed arguments, to well-formed
  // calls that the command itself refuses. Names and argument keys are case-sensitive, so
  // "moveback" does not count as moveBack. The last rows rely on the rig's fresh folders, with no
  // terms accepted and no server saved.
  struct Case {
    const char* name;
    Json args;
    const char* error;
  } cases[] = {
      {"launch_rockets", Json::object(), "unknown command launch_rockets"},
      {"Get_endpoints", Json::object(), "unknown command Get_endpoints"},
      {"start_engine", Json::object(), "start_engine: missing or wrong argument mode"},
      {"start_engine", {{"mode", 1}}, "start_engine: missing or wrong argument mode"},
      {"stop_engine", nullptr, "stop_engine: missing or wrong argument mode"},
      {"stop_engine", {{"mode", "Paper"}}, "unknown mode"},
      {"server_install", {{"host", "srv"}}, "server_install: missing or wrong argument bring"},
      {"server_install", {{"host", "srv"}, {"bring", "yes"}}, "server_install: missing or wrong argument bring"},
      {"server_control", {{"mode", "live"}}, "server_control: missing or wrong argument action"},
      {"server_disconnect", {{"moveback", true}}, "server_disconnect: missing or wrong argument moveBack"},
      {"check_update", nullptr, "updates are not set up in this build"},
      {"server_install", {{"host", "srv"}, {"bring", true}},
       "A server runs your live bot too, so the licence and risk disclosure have to be accepted first."},
      {"server_disconnect", {{"moveBack", false}}, "no server is connected"},
  };
  for (const auto& c : cases) {
    auto out = run(c.name, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error) << c.name << " " << c.args.dump();
  }
  // slot_pid answers -1 for an empty slot, so no row got as far as launching the simulation.
  EXPECT_EQ(slot_pid(Mode::paper), -1);
}

TEST_F(Dispatch, RecordCommandsAnswerCompactValues) {
  // Comparing the dumped text pins the key order and the explicit nulls as well as the values.
  EXPECT_EQ(run("legal_status").value.dump(),
            R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-10-12"})");
  auto rec = run("record_legal_acceptance");
  ASSERT_TRUE(rec.ok) << rec.error;
  EXPECT_EQ(rec.value, nullptr);
  EXPECT_TRUE(run("legal_status").value["accepted"].get<bool>());

  // With nothing saved yet, the record answers null but the log answers an empty string.
  EXPECT_EQ(run("server_info").value, nullptr);
  EXPECT_EQ(run("server_log").value, "");
  ServerInfo info{"root@srv-1", "https://srv-1:8443", "t0k", "1.0.0", 1767225600, true};
  ASSERT_EQ(write_server_info(data_, info), std::nullopt);
  write_text(install_log_path(data_), "==> Installing\n    done\n");
  EXPECT_EQ(run("server_info").value.dump(), serialize_server_info(info));
  EXPECT_EQ(run("server_log").value, "==> Installing\n    done\n");
  write_text(install_log_path(data_), "==> Installing\n\xff\n");
  EXPECT_EQ(run("server_log").value, "");  // not UTF-8: nothing rather than replacement characters
  EXPECT_EQ(run("get_endpoints").value["server"].dump(), serialize_server_info(info));

  // A file where the data folder should be: the system's error text.
  fs::remove_all(data_);
  // The path is now a plain file, so saving the acceptance below it fails in the file system and
  // not in a check of the command's own.
  write_text(data_, "");
  EXPECT_EQ(run("record_legal_acceptance").error, "Not a directory");
}

// An install whose outcome is unknown leaves a mark that keeps the local live bot stopped
// through start_engine and the start-up alike, while the simulation still runs.
TEST_F(Dispatch, APendingMoveKeepsTheLiveBotStopped) {
  use_fake_engine(FAKE_OPTIONS + FAKE_PUBLISH + FAKE_WAIT);
  // With terms and key in place, the mark is the only thing left that can refuse the live bot.
  accept_terms();
  save_key();
  EXPECT_EQ(run("server_pending").value, nullptr);
  ASSERT_EQ(write_move_pending(data_, {"root@srv-1", 1767225600}), std::nullopt);
  EXPECT_EQ(run("server_pending").value.dump(), R"({"host":"root@srv-1","since":1767225600})");
  // The mark names the user's server, so its mode has to be exactly 0600.
  EXPECT_EQ((fs::status(move_pending_path(data_)).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  auto live = run("start_engine", {{"mode", "live"}});
  // The expected text is built with a time of 0 while the mark holds another, so the refusal
  // depends on the host alone.
  EXPECT_EQ(live.error, move_pending_refusal({"root@srv-1", 0}));
  EXPECT_NE(live.error.find("(root@srv-1)"), std::string::npos);
  startup_cleanup(*state_);
  // Waiting for the simulation first shows that the start-up did launch engines, which gives the
  // live check on the next line its meaning.
  EXPECT_TRUE(eventually([&] { return engine_running(*state_, Mode::paper); }));
  EXPECT_FALSE(engine_running(*state_, Mode::live));
  // 4242 is the port the fake script writes to runtime_<mode>.json, so getting it back shows that
  // the script received --data-dir and --mode and that its file was read.
  EXPECT_EQ(run("start_engine", {{"mode", "paper"}}).value, 4242);

  // A mark that is there but unreadable still counts.
  write_text(move_pending_path(data_), "\xff");
  EXPECT_FALSE(run("start_engine", {{"mode", "live"}}).ok);
  clear_move_pending(data_);
  // The same call that was refused now succeeds with nothing else changed, so the mark alone was
  // holding it back.
  EXPECT_EQ(run("start_engine", {{"mode", "live"}}).value, 4242);
}

}  // namespace
}  // namespace qm::desktop::testing
