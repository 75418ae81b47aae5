// Moving the bots between this computer and the test server under the faults that could leave
// one exchange account traded from two places, or report a move whose bots run nowhere: a
// connection cut mid-install, a disk that fills during the import, a move out after a move
// back, and a server rebuilt at the same address. The real installer, engines and Caddy.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/core/exits.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/child_process.h"
#include "desktop/remote/server_certificate.h"
#include "desktop/remote/server_disconnect.h"
#include "desktop/remote/server_install.h"
#include "tests/desktop/desktop_rig.h"
#include "tests/remote/support/server_rig.h"

namespace qm::desktop::testing {
namespace {

using qm::test::ServerRig;

class MovingBots : public DesktopRig {
 protected:
  void SetUp() override {
    DesktopRig::SetUp();
    accept_terms();
    write_text(home_ / ".quillmoor" / "credentials.json", R"({"key":"k","secret":"c2VjcmV0"})");
    auto key = run("server_key");
    ASSERT_TRUE(key.ok) << key.error;
    rig_.authorize(key.value.get<std::string>());
  }

  // Both local bots running, their state files written.
  void local_bots_run() {
    start_local_engines(*state_, true);
    ASSERT_TRUE(eventually([&] { return read_runtime_port(data_, Mode::paper).has_value(); }, 60s));
    ASSERT_TRUE(eventually([&] { return read_runtime_port(data_, Mode::live).has_value(); }, 60s));
    ASSERT_TRUE(eventually([&] { return fs::exists(data_ / "state_live.db"); }));
  }
  CommandOutcome install(bool bring = true) { return run("server_install", {{"host", rig_.address()}, {"bring", bring}}); }
  std::string log() { return read_text(data_ / "server" / "install.log"); }
  std::string server(const std::string& command) {
    std::string out;
    rig_.run(command, &out);
    return out;
  }
  bool server_bot_active(const std::string& mode) { return rig_.run("systemctl is-active --quiet quillmoor-" + mode) == 0; }
  // A table of a state file, one row a line.
  static std::string rows(const fs::path& db, const std::string& sql) {
    return run_child({"sqlite3", {db.string(), sql}}, Stream::null_device(), Stream::captured(), Stream::captured()).out;
  }
  // GET <url><path> of the saved server, trusting only its saved certificate.
  std::string fetch(const std::string& path) {
    auto info = read_server_info(data_);
    if (!info) return "no server saved";
    auto r = run_child({"curl", {"-sS", "--noproxy", "*", "--max-time", "20", "--cacert", server_cert_path(data_).string(),
                                 "-H", "Authorization: Bearer " + info->token, info->url + path}},
                       Stream::null_device(), Stream::captured(), Stream::captured());
    return r.out + r.err;
  }
  void expect_both_bots_answer() {
    EXPECT_NE(fetch("/paper/status").find("\"mode\":\"paper\""), std::string::npos) << fetch("/paper/status");
    EXPECT_NE(fetch("/live/status").find("\"mode\":\"live\""), std::string::npos) << fetch("/live/status");
  }
  fs::path server_data() { return rig_.path("/home/quillmoor/data"); }

  ServerRig rig_;
};

TEST_F(MovingBots, AConnectionCutMidInstallKeepsTheLocalLiveBotStoppedUntilInstallAgain) {
  local_bots_run();
  CommandOutcome first;
  std::thread installing([&] { first = install(); });
  ASSERT_TRUE(eventually([&] { return log().find("==> Setting up the services") != std::string::npos; }, 180s)) << log();
  // Only the connection's own server processes end; the listener stays.
  server("l=$(cat /run/qmtest/ssh/sshd.pid); for p in $(pgrep -x sshd); do [ \"$p\" = \"$l\" ] || kill -9 \"$p\"; done");
  installing.join();

  ASSERT_FALSE(first.ok);
  EXPECT_NE(first.error.find("closed by remote host"), std::string::npos) << first.error;
  EXPECT_TRUE(first.error.ends_with(MOVE_PENDING_SUFFIX)) << first.error;
  EXPECT_FALSE(engine_running(*state_, Mode::live));
  EXPECT_FALSE(read_server_info(data_));
  ASSERT_TRUE(read_move_pending(data_));
  EXPECT_EQ(read_move_pending(data_)->host, rig_.address());
  EXPECT_EQ(run("server_pending").value["host"], rig_.address());
  // The installer finished on its own: the server's live bot runs, this computer's does not.
  EXPECT_TRUE(eventually([&] { return fs::exists(server_data() / ".installed") && server_bot_active("live"); }, 180s))
      << rig_.journal("quillmoor-live");
  EXPECT_FALSE(engine_running(*state_, Mode::live));

  // The program quit and opened again: still no local live bot, by start-up or by hand.
  stop_engines_and_wait(*state_);
  state_ = make_state(engine_dir());
  startup_cleanup(*state_);
  EXPECT_TRUE(eventually([&] { return engine_running(*state_, Mode::paper); }));
  EXPECT_FALSE(engine_running(*state_, Mode::live));
  EXPECT_EQ(run("start_engine", {{"mode", "live"}}).error, move_pending_refusal(*read_move_pending(data_)));

  // Install again finds the bots there: the move is done, and the local bots stop.
  auto again = install();
  ASSERT_TRUE(again.ok) << again.error << "\n" << log();
  EXPECT_NE(log().find("already has Quillmoor"), std::string::npos) << log();
  EXPECT_FALSE(read_move_pending(data_));
  EXPECT_TRUE(read_server_info(data_));
  EXPECT_FALSE(engine_running(*state_, Mode::paper));
  EXPECT_FALSE(engine_running(*state_, Mode::live));
  expect_both_bots_answer();
}

TEST_F(MovingBots, AnImportThatFillsTheDiskLeavesNothingAndTheRetryCarriesEverything) {
  local_bots_run();
  stop_engines_and_wait(*state_);
  // A candle store bigger than the server's free space.
  rows(data_ / "candles.db", "CREATE TABLE pad(x); INSERT INTO pad VALUES(zeroblob(3000000));");
  ASSERT_EQ(rig_.run("useradd --system --user-group --create-home --home-dir /home/quillmoor --shell /usr/sbin/nologin "
                     "quillmoor && mkdir -p /home/quillmoor/data && mount -t tmpfs -o size=1m tmpfs /home/quillmoor/data"),
            0);

  auto first = install();
  ASSERT_FALSE(first.ok);
  EXPECT_TRUE(first.error.starts_with("Couldn't import ")) << first.error << "\n" << log();
  EXPECT_TRUE(first.error.ends_with(" Your bots on this computer are running again.")) << first.error;
  // No state, no truncated file, no marker and no key: nothing a retry could take for bots.
  EXPECT_EQ(server("ls -A /home/quillmoor/data /home/quillmoor/.quillmoor"),
            "/home/quillmoor/.quillmoor:\n\n/home/quillmoor/data:\n")
      << log();
  EXPECT_TRUE(eventually([&] { return engine_running(*state_, Mode::live); }));

  // With room on the server, and a state file left by something else, the retry carries it all.
  ASSERT_EQ(rig_.run("umount /home/quillmoor/data && printf old > /home/quillmoor/data/state_live.db"), 0);
  auto retry = install();
  ASSERT_TRUE(retry.ok) << retry.error << "\n" << log();
  EXPECT_EQ(log().find("updating the program only"), std::string::npos);
  EXPECT_TRUE(fs::exists(rig_.path("/home/quillmoor/.quillmoor/credentials.json")));
  EXPECT_EQ(rows(server_data() / "candles.db", "SELECT length(x) FROM pad"), "3000000\n");
  expect_both_bots_answer();
}

TEST_F(MovingBots, MovingOutAgainAfterAMoveBackCarriesThisComputersTrades) {
  local_bots_run();
  auto out = install();
  ASSERT_TRUE(out.ok) << out.error << "\n" << log();
  auto back = run("server_disconnect", {{"moveBack", true}});
  ASSERT_TRUE(back.ok) << back.error;
  ASSERT_TRUE(eventually([&] { return engine_running(*state_, Mode::live); }));

  // A trade here while the bots run on this computer.
  stop_engines_and_wait(*state_);
  const std::string trade =
      "INSERT INTO trades(pair,side,engine,qty,entry,exit,opened_t,closed_t,pnl,fees,reason) "
      "VALUES('XBTUSD','long','trend',0.01,50000.0,51000.0,1767225600,1767229200,9.5,0.5,'take_profit');";
  const std::string all = "SELECT pair,side,qty,entry,exit,closed_t,reason FROM trades ORDER BY id;";
  for (const char* db : {"state_live.db", "state_paper.db"}) rows(data_ / db, trade);
  start_local_engines(*state_, true);
  ASSERT_TRUE(eventually([&] { return read_runtime_port(data_, Mode::live).has_value(); }, 60s));

  auto again = install();
  ASSERT_TRUE(again.ok) << again.error << "\n" << log();
  for (const char* db : {"state_live.db", "state_paper.db"}) {
    EXPECT_NE(rows(data_ / db, all), "") << db;
    EXPECT_EQ(rows(server_data() / db, all), rows(data_ / db, all)) << db << "\n" << log();
  }
  EXPECT_NE(server("ls /home/quillmoor/data").find("state_live.db.moved-back-"), std::string::npos);
  expect_both_bots_answer();
}

// A stand-in installer is enough here: what matters is ssh's known-hosts file.
class RebuiltServer : public MovingBots {
 protected:
  void SetUp() override {
    MovingBots::SetUp();
    use_fake_engine("while :; do sleep 0.05; done");
    fs::create_directories(fake_ / "server" / "app");
    write_text(fake_ / "server" / "app" / "quillmoor-engine", "engine");
    write_text(fake_ / "server" / "install.sh", "echo QUILLMOOR_URL=https://h; echo QUILLMOOR_TOKEN=tok\n");
  }
  bool key_known() {
    const std::string name = "[127.0.0.1]:" + std::to_string(rig_.ssh_port());
    return run_child({"ssh-keygen", {"-F", name, "-f", (data_ / "server" / "known_hosts").string()}}, Stream::null_device(),
                     Stream::captured(), Stream::captured())
        .ok();
  }
};

TEST_F(RebuiltServer, ForgetThenInstallAcceptsTheNewHostKey) {
  ASSERT_TRUE(install(false).ok) << log();
  ASSERT_TRUE(key_known());
  write_text(server_cert_path(data_), "pinned");

  // Still recorded: a changed key is refused.
  rig_.replace_host_key();
  auto refused = install(false);
  EXPECT_TRUE(refused.error.starts_with("The server at that address isn't the one this app set up before")) << refused.error;

  auto forgot = run("server_disconnect", {{"moveBack", false}});
  ASSERT_TRUE(forgot.ok) << forgot.error;
  EXPECT_FALSE(key_known());
  EXPECT_FALSE(fs::exists(server_cert_path(data_)));
  auto accepted = install(false);
  EXPECT_TRUE(accepted.ok) << accepted.error;
  EXPECT_TRUE(key_known());

  // No record (the bots were moved back) and the server rebuilt again: the install accepts it.
  fs::remove(server_json_path(data_));
  rig_.replace_host_key();
  auto rebuilt = install(false);
  EXPECT_TRUE(rebuilt.ok) << rebuilt.error;
}

}  // namespace
}  // namespace qm::desktop::testing
