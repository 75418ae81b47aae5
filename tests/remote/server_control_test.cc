// run_server_control and run_server_disconnect against the test server, with two small
// services run by the systemctl stand-in and, where a case needs it, a tar stand-in on the
// server that holds the download back or sends a crafted archive.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "desktop/core/exits.h"
#include "desktop/core/server_operation.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/child_process.h"
#include "desktop/remote/server_control.h"
#include "desktop/remote/server_disconnect.h"
#include "tests/desktop/desktop_rig.h"
#include "tests/remote/support/server_rig.h"

namespace qm::desktop::testing {
namespace {

using qm::test::ServerRig;

// Controls and disconnects a saved server over ssh, then checks both ends: the services and files
// on the test server, and the data folder and engines on this computer. SetUp authorizes the app's
// own key, writes two service units on the server and saves its address as the connected server,
// while a fake engine stands for the local bots. Tests go either through run(), as the desktop's
// commands do, or straight to run_server_control and run_server_disconnect, which return a Result
// holding a text or an error. Both ways share state_ and the server record in data_, so a
// successful disconnect ends what control() can do.
class ServerControl : public DesktopRig {
 protected:
  void SetUp() override {
    DesktopRig::SetUp();
    use_fake_engine(FAKE_OPTIONS + FAKE_PUBLISH + FAKE_WAIT);
    auto key = run("server_key");
    ASSERT_TRUE(key.ok) << key.error;
    rig_.authorize(key.value.get<std::string>());
    // The single quotes leave $1 for bot.sh to fill in, while $m is expanded by the loop: the live
    // unit runs "bot.sh live", which prints "bot live up". The exec makes sleep take the shell's
    // place, so stopping the service ends its one process and leaves no child behind.
    server("mkdir -p /etc/systemd/system /home/quillmoor/data && "
           "printf '#!/bin/sh\\necho \"bot $1 up\"\\nexec sleep 1000\\n' > /home/quillmoor/bot.sh && "
           "chmod 755 /home/quillmoor/bot.sh && for m in live paper; do "
           "printf '[Service]\\nUser=root\\nExecStart=/home/quillmoor/bot.sh %s\\n' $m > "
           "/etc/systemd/system/quillmoor-$m.service; done");
    save_server(rig_.address());
  }
  // The function returns void because ASSERT_EQ needs it. A failure here is recorded but returns
  // from this helper alone, so the calling test goes on.
  void server(const std::string& command) {
    std::string out;
    ASSERT_EQ(rig_.run(command, &out), 0) << command << "\n" << out;
  }
  bool active(const std::string& unit) { return rig_.run("systemctl is-active --quiet " + unit) == 0; }
  bool enabled(const std::string& unit) { return rig_.run("systemctl is-enabled " + unit) == 0; }
  Result<std::string> control(const std::string& mode, const std::string& action) {
    return run_server_control(*state_, mode, action);
  }
  fs::path server_data() { return rig_.path("/home/quillmoor/data"); }
  // The data folder's kept copies: name → content.
  std::map<std::string, std::string> kept() {
    std::map<std::string, std::string> out;
    // The iterator doesn't enter subfolders, so copies are counted just at the top of the data
    // folder, where the state files lie.
    for (const auto& e : fs::directory_iterator(data_))
      if (e.path().filename().string().find(".bak-") != std::string::npos)
        out[e.path().filename().string()] = read_text(e.path());
    return out;
  }
  // Waits up to ten seconds for a bot to come up. To check that a bot is not running, tests call
  // engine_running directly, since this would spend the whole wait.
  bool local_running(Mode mode) {
    return eventually([&] { return engine_running(*state_, mode); }, 10s);
  }

  ServerRig rig_;
};

TEST_F(ServerControl, StartsStopsRestartsAndReadsEitherBot) {
  // The rows run in order on one server, so the expected states build up: after "live start" just
  // live runs, after "sim start" both do, and after "simulation stop" live is alone again. "sim",
  // "simulation" and "paper" all lead to quillmoor-paper.
  struct Case {
    std::string mode, action, answer, call;
    bool live_after, paper_after;
  } cases[] = {
      {"live", "start", "started\n", "systemctl enable --now quillmoor-live", true, false},
      {"sim", "start", "started\n", "systemctl enable --now quillmoor-paper", true, true},
      {"paper", "restart", "restarted\n", "systemctl restart quillmoor-paper", true, true},
      {"simulation", "stop", "stopped\n", "systemctl stop quillmoor-paper", true, false},
      {"live", "restart", "restarted\n", "systemctl restart quillmoor-live", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.action);
    auto r = control(c.mode, c.action);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), c.answer);
    // The added newline ties the match to the end of the recorded call, so a command with further
    // arguments wouldn't count.
    EXPECT_NE(rig_.calls().find(c.call + "\n"), std::string::npos) << rig_.calls();
    EXPECT_EQ(active("quillmoor-live"), c.live_after);
    EXPECT_EQ(active("quillmoor-paper"), c.paper_after);
  }
  EXPECT_TRUE(enabled("quillmoor-paper"));  // a stop leaves the service enabled for the next boot

  // The log is the journal as it came, untrimmed.
  ASSERT_TRUE(eventually([&] { return rig_.journal("quillmoor-live").ends_with("bot live up\n"); }));
  auto log = control("live", "log");
  ASSERT_TRUE(log.ok()) << log.error();
  // The fixture's bots print one line and then sleep, so once that line has arrived the two
  // readings of the journal can be compared exactly.
  EXPECT_EQ(log.value(), rig_.journal("quillmoor-live"));
  EXPECT_NE(rig_.calls().find("journalctl -u quillmoor-live -n 80 --no-pager -o cat\n"), std::string::npos);

  // Through the command: a JSON string.
  auto outcome = run("server_control", {{"mode", "paper"}, {"action", "restart"}});
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.value, "restarted\n");
  EXPECT_TRUE(fs::exists(data_ / "server" / "server.json"));
}

TEST_F(ServerControl, Refusals) {
  // Names are matched exactly, so a capital letter or a trailing space is refused. The row with
  // both names wrong shows that the bot is checked before the action.
  struct Case {
    std::string mode, action, error;
  } cases[] = {
      {"Live", "restart", "unknown bot"},
      {"live ", "restart", "unknown bot"},
      {"x", "y", "unknown bot"},
      {"paper", "Restart", "unknown action"},
      {"live", "enable", "unknown action"},
  };
  for (const Case& c : cases) EXPECT_EQ(control(c.mode, c.action).error(), c.error) << c.mode << "/" << c.action;

  rig_.fail_systemctl("restart quillmoor-live");  // fails with nothing on standard error
  EXPECT_EQ(control("live", "restart").error(), "The server connection dropped.");

  // Set by hand to act as another server operation in progress. Even reading the log is refused
  // meanwhile, and the flag must be cleared again for the checks below.
  state_->server_busy = true;
  EXPECT_EQ(control("live", "log").error(), SERVER_BUSY_TEXT);
  EXPECT_EQ(run("server_disconnect", {{"moveBack", true}}).error, SERVER_BUSY_TEXT);
  state_->server_busy = false;

  fs::remove(data_ / "server" / "server.json");
  // Both names are wrong here too, yet the answer is about the missing server: the record is
  // looked up before the names are checked.
  EXPECT_EQ(control("Live", "nothing").error(), "no server is connected");
  EXPECT_EQ(run_server_disconnect(*state_, true).error(), "no server is connected");
}

TEST_F(ServerControl, MovingBackBringsTheServersStateAndKeepsTheLocalCopies) {
  accept_terms();
  save_key();
  // The server gets a -wal file that must travel with its database, and a candles.db and an old
  // .bak-5 copy that must stay behind.
  for (const char* f : {"state_live.db", "state_live.db-wal", "state_paper.db", "candles.db", "state_live.db.bak-5"})
    write_text(server_data() / f, std::string("server ") + f);
  ASSERT_TRUE(control("live", "start").ok());
  ASSERT_TRUE(control("paper", "start").ok());
  // The local side has a -shm file the server lacks. It belongs to the old local database, so it
  // has to be moved aside with it and not end up next to the one brought back.
  for (const char* f : {"state_live.db", "state_live.db-shm", "state_paper.db", "candles.db"})
    write_text(data_ / f, std::string("local ") + f);
  write_text(data_ / "state_paper.db.bak-1", "older");

  auto outcome = run("server_disconnect", {{"moveBack", true}});
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.value, std::string(MOVED_BACK_TEXT) + KEPT_COPIES_TEXT);

  // The server's files under their own names; the candle store and its older copies stay.
  EXPECT_EQ(read_text(data_ / "state_live.db"), "server state_live.db");
  EXPECT_EQ(read_text(data_ / "state_live.db-wal"), "server state_live.db-wal");
  EXPECT_EQ(read_text(data_ / "state_paper.db"), "server state_paper.db");
  EXPECT_FALSE(fs::exists(data_ / "state_live.db-shm"));
  EXPECT_EQ(read_text(data_ / "candles.db"), "local candles.db");
  auto copies = kept();
  // Four copies: the older .bak-1 and the three local files set aside now. A fetched .bak-5 would
  // make it five.
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies["state_paper.db.bak-1"], "older");
  // The map is sorted and "-" comes before ".", so its first name is the state_live.db-shm copy;
  // the 5 skips ".bak-" and leaves the number. The three lookups below then require one common
  // suffix for the whole move, because a name that isn't there yields an empty string and fails
  // the comparison.
  const std::string seconds = copies.begin()->first.substr(copies.begin()->first.find(".bak-") + 5);
  EXPECT_EQ(copies["state_live.db.bak-" + seconds], "local state_live.db");
  EXPECT_EQ(copies["state_live.db-shm.bak-" + seconds], "local state_live.db-shm");
  EXPECT_EQ(copies["state_paper.db.bak-" + seconds], "local state_paper.db");
  // Nothing staged is left, the record is gone, both local bots run (key and terms are there).
  for (const auto& e : fs::directory_iterator(data_ / "server"))
    EXPECT_FALSE(e.path().filename().string().starts_with("download")) << e.path();
  EXPECT_EQ(run("server_info").value, nullptr);
  EXPECT_TRUE(local_running(Mode::paper));
  EXPECT_TRUE(local_running(Mode::live));
  // Both services are stopped and disabled; the server's data stays.
  EXPECT_FALSE(active("quillmoor-live"));
  EXPECT_FALSE(active("quillmoor-paper"));
  // Stopped alone wouldn't do: an enabled service would start at the server's next boot and trade
  // the account alongside the local live bot.
  EXPECT_FALSE(enabled("quillmoor-live"));
  EXPECT_TRUE(fs::exists(server_data() / "state_live.db"));
}

TEST_F(ServerControl, AServerWithoutStateMovesNothingAndLetsGo) {
  for (const char* f : {"state_live.db", "state_paper.db"}) write_text(data_ / f, "local");
  // The server's data folder is empty, so there is nothing to bring. The local files stay in place
  // without copies, and the disconnect still counts as done: the record goes and the local
  // simulation starts.
  auto r = run_server_disconnect(*state_, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), NOTHING_TO_MOVE_TEXT);
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(read_text(data_ / "state_live.db"), "local");
  EXPECT_FALSE(read_server_info(data_));
  EXPECT_TRUE(local_running(Mode::paper));
  EXPECT_FALSE(fs::exists(data_ / "server" / "download.tgz"));
}

TEST_F(ServerControl, FailuresKeepTheRecordAndStartNothing) {
  write_text(server_data() / "state_live.db", "server");
  write_text(data_ / "state_live.db", "local");
  // Run after each failed attempt below. Every attempt has to leave the record, the local file and
  // the stopped engine as they were, which also gives the next one the same start.
  auto unchanged = [&](const Result<std::string>& r, const std::string& error) {
    EXPECT_TRUE(r.error().starts_with(error)) << r.error();
    EXPECT_TRUE(read_server_info(data_));
    EXPECT_EQ(read_text(data_ / "state_live.db"), "local");
    EXPECT_TRUE(kept().empty());
    EXPECT_FALSE(engine_running(*state_, Mode::paper));
    EXPECT_FALSE(fs::exists(data_ / "server" / "download.tgz"));
  };

  // A service still active after the stop: nothing moves.
  ASSERT_TRUE(control("live", "start").ok());
  // With this call failing, the live service started above stays active. Moving its state now
  // would leave two bots trading from the same records.
  rig_.fail_systemctl("disable --now quillmoor-live quillmoor-paper");
  unchanged(run_server_disconnect(*state_, true),
            "couldn't stop the bots on the server, so nothing was moved: The server connection dropped.");
  EXPECT_TRUE(active("quillmoor-live"));
  // Removes the planned failure, so the next attempts get past the stop and reach the download.
  server("rm -f /run/qmtest/fail_systemctl");

  // The download fails.
  server("printf '#!/bin/sh\\nexit 2\\n' > /usr/local/sbin/tar && chmod 755 /usr/local/sbin/tar");
  unchanged(run_server_disconnect(*state_, true), DOWNLOAD_FAILED_TEXT);

  // A crafted archive: "../x", an absolute path and a link under a state file's name bring
  // nothing outside the private folder, and no local file is renamed for it.
  const fs::path work = root_ / "craft" / "sub", outside = root_ / "outside";
  write_text(root_ / "craft" / "x", "dotdot");
  write_text(outside / "abs", "absolute");
  fs::create_directories(work);
  fs::create_symlink(outside / "linked", work / "state_live.db");
  // -P keeps the "../" and the leading slash in the stored names, which tar would otherwise strip.
  // From craft/sub, "../x" is craft/x; state_live.db is a link to a file that doesn't exist.
  auto packed = run_child({"tar", {"-C", work.string(), "-czPf", rig_.path("/tmp/evil.tgz").string(), "../x",
                                   (outside / "abs").string(), "state_live.db"}},
                          Stream::null_device(), Stream::captured(), Stream::captured());
  ASSERT_TRUE(packed.ok()) << packed.err;
  // With both originals deleted, finding either of them again later can only mean that unpacking
  // wrote it.
  fs::remove(root_ / "craft" / "x");
  fs::remove(outside / "abs");
  server("printf '#!/bin/sh\\ncat /tmp/evil.tgz\\n' > /usr/local/sbin/tar");
  unchanged(run_server_disconnect(*state_, true), "couldn't unpack the server's state: ");
  EXPECT_FALSE(fs::exists(data_ / ".." / "x"));
  EXPECT_FALSE(fs::exists(root_ / "craft" / "x"));
  EXPECT_FALSE(fs::exists(outside / "abs"));
  EXPECT_FALSE(fs::exists(outside / "linked"));
  EXPECT_FALSE(fs::is_symlink(data_ / "state_live.db"));
}

TEST_F(ServerControl, TheDownloadIsOwnerOnlyWhileItArrives) {
  write_text(server_data() / "state_paper.db", "server");
  // The real tar is called by its full path, because a plain "tar" could find this script again
  // and loop.
  server("printf '#!/bin/sh\\nwhile [ ! -e /tmp/go ]; do sleep 0.05; done\\nexec /bin/tar \"$@\"\\n' > "
         "/usr/local/sbin/tar && chmod 755 /usr/local/sbin/tar");
  Result<std::string> r = Result<std::string>::failure("not run");
  // The call blocks until /tmp/go exists, so it needs its own thread. That thread writes r, which
  // must not be read before join().
  std::thread move_back([&] { r = run_server_disconnect(*state_, true); });
  const fs::path download = data_ / "server" / "download.tgz";
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that hasn't been joined,
  // which ends the whole process.
  EXPECT_TRUE(eventually([&] { return fs::exists(download); }));
  struct stat st {};
  EXPECT_EQ(::stat(download.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Lets the held-back tar go on; without this file the join below would wait for a download that
  // never finishes.
  write_text(rig_.path("/tmp/go"), "");
  move_back.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), MOVED_BACK_TEXT);  // no local state file: no suffix
  EXPECT_EQ(read_text(data_ / "state_paper.db"), "server");
}

TEST_F(ServerControl, ForgettingNeverConnectsAndStartsOnlyTheSimulation) {
  // Terms and key are in place, so a missing key or consent can't be the reason the live bot stays
  // off below.
  accept_terms();
  save_key();
  write_text(data_ / "state_live.db", "local");
  save_server("root@127.0.0.1:1");  // nothing listens there
  auto outcome = run("server_disconnect", {{"moveBack", false}});
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.value, FORGOTTEN_TEXT);
  EXPECT_EQ(run("server_info").value, nullptr);
  EXPECT_TRUE(local_running(Mode::paper));
  // Nobody asked the server to stop, so its live bot may still be trading; starting one here could
  // trade the account twice.
  EXPECT_FALSE(engine_running(*state_, Mode::live));
  EXPECT_EQ(read_text(data_ / "state_live.db"), "local");
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace qm::desktop::testing
