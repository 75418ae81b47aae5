// run_server_install and the command server_install against the test server: the real
// installer end to end, and an installer stand-in that prints chosen lines for the ways an
// install can fail.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/core/exits.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/child_process.h"
#include "desktop/remote/install_output.h"
#include "desktop/remote/server_certificate.h"
#include "desktop/remote/server_install.h"
#include "tests/desktop/desktop_rig.h"
#include "tests/remote/support/server_rig.h"

namespace qm::desktop::testing {
namespace {

using qm::test::ServerRig;

// Returns the permission bits together with set-id and sticky bits: the mask drops the file type,
// so a folder's 040700 becomes 0700. When stat fails, st stays zeroed and the result is 0, which
// cannot match the modes the tests expect.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// GET url+path with the token, trusting only the certificate in `pem`.
std::string fetch(const std::string& url, const std::string& token, const fs::path& pem) {
  // The proxy exclusion makes curl connect straight to the loopback address whatever the
  // environment says. Curl is not told to fail on HTTP errors, so the body of a refused request
  // comes back too, and stderr is appended so that a connection or certificate problem shows up in
  // a failed assertion.
  auto r = run_child({"curl", {"-sS", "--noproxy", "*", "--max-time", "20", "--cacert", pem.string(), "-H",
                               "Authorization: Bearer " + token, url}},
                     Stream::null_device(), Stream::captured(), Stream::captured());
  return r.out + r.err;
}

// Joins the desktop side of DesktopRig with a test server of its own. GoogleTest builds a new
// fixture object for each test, so keys, ports and installed files do not carry over from one test
// to the next.
class ServerInstall : public DesktopRig {
 protected:
  // Takes this app's public key from the server_key command and adds it to the server's accepted
  // keys, so it has to run before an install can log in. A failed ASSERT leaves only this helper;
  // the calling test goes on.
  void authorize() {
    auto key = run("server_key");
    ASSERT_TRUE(key.ok) << key.error;
    rig_.authorize(key.value.get<std::string>());
  }
  std::string log() { return read_text(data_ / "server" / "install.log"); }

  ServerRig rig_;
};

TEST_F(ServerInstall, MovesTheBotsToAFreshServerThenUpdatesIt) {
  accept_terms();
  // The same file is looked for on the server after the move, under the home folder of the
  // quillmoor account.
  write_text(home_ / ".quillmoor" / "credentials.json", R"({"key":"k","secret":"c2VjcmV0"})");
  authorize();
  start_local_engines(*state_, true);
  // Waits until the paper engine has published its port, and then checks its database, so that the
  // move has running bots to stop and a real state file to carry.
  ASSERT_TRUE(eventually([&] { return read_runtime_port(data_, Mode::paper).has_value(); }, 60s));
  ASSERT_TRUE(fs::exists(data_ / "state_paper.db"));

  // The blanks around the address are deliberate: the returned host must equal the address without
  // them.
  auto first = run("server_install", {{"host", " " + rig_.address() + " "}, {"bring", true}});
  ASSERT_TRUE(first.ok) << first.error << "\n" << log() << rig_.journal("quillmoor-live");
  const std::string url = "https://127.0.0.1:" + std::to_string(rig_.https_port());
  EXPECT_EQ(first.value["host"], rig_.address());
  EXPECT_EQ(first.value["url"], url);
  EXPECT_EQ(first.value["https_ok"], false);
  auto saved = read_server_info(data_);
  ASSERT_TRUE(saved);
  // The command's answer and the record on disk must agree field by field, since the saved one is
  // read back from the data folder.
  EXPECT_EQ(server_info_json(*saved), first.value);
  // Kept to show further down that an update leaves the token as it was.
  const std::string token = saved->token;

  // This computer's bots are stopped; their files, the candle store and the key arrived.
  EXPECT_FALSE(engine_running(*state_, Mode::paper));
  // The names are relative on purpose: joining an absolute path with / would discard the server's
  // folder and look at this machine's own files.
  for (const char* f : {"data/state_paper.db", "data/candles.db", ".quillmoor/credentials.json"})
    EXPECT_TRUE(fs::exists(rig_.path("/home/quillmoor") / f)) << f;
  // Private files, nothing staged left behind.
  EXPECT_EQ(mode_of(data_ / "server"), 0700u);
  EXPECT_EQ(mode_of(data_ / "server" / "install.log"), 0600u);
  EXPECT_FALSE(fs::exists(data_ / "server" / "upload"));
  EXPECT_FALSE(fs::exists(data_ / "server" / "upload.tgz"));
  // Pins the order of the steps as well as the text: the local bots stop right after connecting,
  // before other output, so their files no longer change while they are packed.
  EXPECT_TRUE(log().starts_with("==> Connecting to the server\n    stopping the bots on this computer"));

  // Both bots answer through Caddy, trusted through the saved certificate alone.
  const fs::path pem = server_cert_path(data_);
  ASSERT_TRUE(fs::exists(pem));
  // The second fetch is streamed into the failure message and runs only when the expectation
  // fails.
  EXPECT_NE(fetch(url + "/paper/status", token, pem).find("\"engine\""), std::string::npos)
      << fetch(url + "/paper/status", token, pem);
  EXPECT_NE(fetch(url + "/live/status", token, pem).find("\"mode\":\"live\""), std::string::npos);
  // The certificate is right and only the token is wrong, so the refusal has to come from the
  // token check rather than from TLS.
  EXPECT_NE(fetch(url + "/paper/status", "wrong", pem).find("invalid or missing token"), std::string::npos);

  // Local bots running again (say the user started them) are stopped only after an update
  // that succeeded; nothing is carried to a server that has bots, and the token stays.
  start_local_engines(*state_, false);
  ASSERT_TRUE(eventually([&] { return engine_running(*state_, Mode::paper); }));
  // bring is true again although the server already has bots; the checks below show that the
  // request to carry files is then ignored.
  auto second = dispatch_command(*state_, "server_install", {{"host", rig_.address()}, {"bring", true}});
  ASSERT_TRUE(second.ok) << second.error << "\n" << log();
  EXPECT_NE(log().find("    this server already has Quillmoor — updating the program only\n"), std::string::npos);
  EXPECT_NE(log().find("QUILLMOOR_SERVICES_STOPPED"), std::string::npos);
  // Each attempt starts the log afresh, so the absence of this word speaks for the update alone
  // and not for the first install.
  EXPECT_EQ(log().find("Importing"), std::string::npos);
  EXPECT_EQ(second.value["token"], token);
  EXPECT_FALSE(engine_running(*state_, Mode::paper));
  EXPECT_NE(fetch(url + "/live/status", token, pem).find("\"mode\":\"live\""), std::string::npos);
}

// An installer stand-in: the resource folder's install.sh prints what a case asks for.
class InstallerStandIn : public ServerInstall {
 protected:
  // The order matters: data_ is moved before accept_terms and authorize, because the acceptance
  // file and the server files that the tests look at lie under it. The base SetUp comes first, or
  // it would not have prepared what is changed here.
  void SetUp() override {
    DesktopRig::SetUp();
    // A data folder whose path holds a blank, as on a Mac.
    data_ = root_ / "Application Support" / "Quillmoor";
    use_fake_engine("while :; do sleep 0.05; done");
    fs::create_directories(fake_ / "server" / "app");
    // Its content does not matter here, but the file has to exist: an install without it is
    // refused as not being inside this build.
    write_text(fake_ / "server" / "app" / "quillmoor-engine", "engine");
    accept_terms();
    authorize();
  }
  // Replaces the whole script, so a test can call it again for another case. The body is run on
  // the test server, and its exit status becomes the status of the install.
  void installer(const std::string& body) { write_text(fake_ / "server" / "install.sh", body + "\n"); }
  // Returns only once the engine is seen running; otherwise a later check that it was stopped, or
  // left alone, would prove nothing.
  void local_bots_run() {
    start_local_engines(*state_, false);
    ASSERT_TRUE(eventually([&] { return engine_running(*state_, Mode::paper); }));
  }
  // Calls the function directly instead of the command, which gives access to the typed result and
  // fixes the version that a new record must carry.
  Result<ServerInfo> install(bool bring = false) { return run_server_install(*state_, rig_.address(), bring, "9.9.9"); }
};

// Runs failing installs one after another on the same data folder and server. The marker lines
// decide the outcome, not the exit status alone: once QUILLMOOR_SERVICES_STARTED was printed the
// local bots stay stopped, even without a record, so that the same bots do not trade in two
// places; without that line they run again.
TEST_F(InstallerStandIn, FailureBranchesDecideWhereTheBotsRun) {
  struct Case {
    std::string name;
    // saved_record puts a record for another host in place before the install; bring is passed on
    // to it.
    bool saved_record, bring;
    std::string script;
    // Compared as a prefix of the error, so a case may give only the beginning of a long text.
    std::string message;
    // What must hold afterwards: whether a server record exists, and whether the paper engine runs
    // on this computer.
    bool record_after, local_running_after;
  };
  // A record needs both values: the case with an empty token ends without one although its script
  // exits with 0. The trailing separator lets a case append its own commands.
  const std::string url_token = "echo QUILLMOOR_URL=https://h; echo QUILLMOOR_TOKEN=tok; ";
  // The last error line wins: "ERROR: first" followed by "ERROR: disk full" reports "disk full".
  // The mark includes its blank, so 'ERROR:disk full' does not count and the message is then
  // chosen from the end of the output, here "Permission denied".
  const Case cases[] = {
      {"started, record printed, then a failure status", false, false,
       "echo QUILLMOOR_SERVICES_STARTED; " + url_token + "exit 1",
       "The server said: QUILLMOOR_SERVICES_STARTED\nQUILLMOOR_URL=https://h\nQUILLMOOR_TOKEN=tok The bots did start on "
       "the server, so this app now shows them there.",
       true, false},
      {"started and stopped (a failed update put back) with a record printed", false, false,
       "echo QUILLMOOR_SERVICES_STOPPED; echo QUILLMOOR_SERVICES_STARTED; " + url_token + "echo 'ERROR: health'; exit 1",
       "health The bots did start on the server, so this app now shows them there.", true, false},
      {"started without a record", false, false, "echo QUILLMOOR_SERVICES_STARTED; echo 'ERROR: no token'; exit 1",
       "no token The bots may be running on the server — press Install again to connect this app to them.", false,
       false},
      {"started without a record while one is saved", true, false,
       "echo QUILLMOOR_SERVICES_STOPPED; echo QUILLMOOR_SERVICES_STARTED; echo 'ERROR: put back'; exit 1", "put back",
       true, false},
      {"moved, then the installer failed", false, true, "echo 'ERROR: first'; echo 'ERROR: disk full'; exit 1",
       "disk full Your bots on this computer are running again.", false, true},
      {"the server stopped its bots and no record is saved", false, false,
       "echo QUILLMOOR_SERVICES_STOPPED; echo 'ERROR: stuck'; exit 1",
       "stuck Your bots on this computer are running again.", false, true},
      {"no error line: the tail, nothing changes", false, false,
       "echo 'ERROR:disk full'; echo one; echo 'Permission denied'; exit 2",
       "The server refused this app's key. When you made the server", false, true},
      {"exit 0 but no token", false, false, "echo QUILLMOOR_URL=https://h; echo QUILLMOOR_TOKEN=", "The server said: ",
       false, true},
      {"output that is not UTF-8", false, false, "printf 'QUILLMOOR_URL=h\\nQUILLMOOR_TOKEN=t\\n\\377\\n'",
       "The server connection dropped.", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record an earlier case may have left, since the cases share one data folder.
    fs::remove(data_ / "server" / "server.json");
    if (c.saved_record) save_server("root@old");
    // Needed in every round, because several cases end with the local bots stopped.
    local_bots_run();
    installer(c.script);
    auto r = install(c.bring);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.message)) << r.error() << "\n" << log();
    EXPECT_EQ(read_server_info(data_).has_value(), c.record_after);
    // Only a record written by this install has its version checked; in the case with a saved one,
    // the old record stays.
    if (c.record_after && !c.saved_record) {
      EXPECT_EQ(read_server_info(data_)->version, "9.9.9");
    }
    EXPECT_EQ(engine_running(*state_, Mode::paper), c.local_running_after);
    // The staged upload has to be gone after a failure too, not just after a successful install.
    EXPECT_FALSE(fs::exists(data_ / "server" / "upload"));
    EXPECT_FALSE(fs::exists(data_ / "server" / "upload.tgz"));
  }
}

TEST_F(InstallerStandIn, UnpacksIntoAPrivateFolderAndPassesTheBareHost) {
  // A folder at the old fixed place, prepared by another account of the server, is never used.
  ASSERT_EQ(rig_.run("mkdir -m 777 /tmp/quillmoor-install && printf 'touch /tmp/pwned\\n' > "
                     "/tmp/quillmoor-install/install.sh && chmod 666 /tmp/quillmoor-install/install.sh"),
            0);
  // The script reports on itself in NAME=value lines, which reach install.log and are read back
  // with output_value. $0 is the path it was started by, so its folder is the one the upload was
  // unpacked into. The blanks around the 1 check that the value is trimmed before it is judged.
  installer(
      "d=$(dirname \"$0\"); echo \"DIR=$(stat -c '%a %U' \"$d\")\"; echo \"SH=$(stat -c '%a %U' \"$0\")\"; "
      "echo \"ARGS=$*\"; echo QUILLMOOR_URL=https://h; echo QUILLMOOR_TOKEN=tok; echo QUILLMOOR_HTTPS=' 1 '");
  fs::permissions(fake_ / "server" / "install.sh", fs::perms(0666));  // a loose mode in the archive
  local_bots_run();
  auto r = run_server_install(*state_, "ssh://" + rig_.address() + "/", false, "9.9.9");
  ASSERT_TRUE(r.ok()) << r.error() << log();
  EXPECT_EQ(output_value(log(), "DIR"), "700 root");
  // The file was packed with 0666; without write permission for group and others that is 0644.
  EXPECT_EQ(output_value(log(), "SH"), "644 root");
  EXPECT_EQ(output_value(log(), "ARGS"), "--site 127.0.0.1");
  // This file would exist only if the script prepared in the old folder had been run.
  EXPECT_FALSE(fs::exists(rig_.path("/tmp/pwned")));
  EXPECT_TRUE(r.value().https_ok);
  EXPECT_EQ(r.value().host, "ssh://" + rig_.address() + "/");
  EXPECT_FALSE(engine_running(*state_, Mode::paper));  // the bots now run on the server
  EXPECT_FALSE(fs::exists(server_cert_path(data_)));          // no certificate reported
}

// Takes the refusals one at a time, undoing each cause before the next, and checks at the end that
// the bots still run and no record appeared. The log is planted first, so that a refusal which
// touches it is noticed.
TEST_F(InstallerStandIn, RefusalsChangeNothing) {
  installer("echo QUILLMOOR_URL=https://h; echo QUILLMOOR_TOKEN=tok");
  local_bots_run();
  write_text(data_ / "server" / "install.log", "the last install\n");

  // Set by hand to act as another operation in progress. It blocks starting an engine as well as
  // an install, and must be cleared again or the later calls would get this same answer.
  state_->server_busy = true;
  auto busy = install(true);
  EXPECT_EQ(busy.error(), "another server operation is still running");
  EXPECT_EQ(run("start_engine", {{"mode", "paper"}}).error, "another server operation is still running");
  state_->server_busy = false;

  fs::remove(data_ / "legal_acceptance.json");
  EXPECT_EQ(install(true).error(), LEGAL_FIRST_TEXT);
  EXPECT_EQ(log(), "the last install\n");
  accept_terms();

  // A missing bring is an error and is not taken as false, so a caller has to decide about moving
  // the bots.
  EXPECT_EQ(run("server_install", {{"host", rig_.address()}}).error, "server_install: missing or wrong argument bring");
  fs::remove(fake_ / "server" / "app" / "quillmoor-engine");
  EXPECT_EQ(install(true).error(),
            "the server installer isn't inside this build (looked in " + (fake_ / "server").string() + ")");
  write_text(fake_ / "server" / "app" / "quillmoor-engine", "engine");

  // The message names only the host part, without the user. This refusal comes late enough to
  // begin a new log, unlike those for a busy server or missing acceptance.
  auto unparsable = run_server_install(*state_, "root@bad host", true, "9.9.9");
  EXPECT_EQ(unparsable.error(), "'bad host' doesn't look like a server address");
  EXPECT_EQ(log(), "==> Connecting to the server\nERROR: 'bad host' doesn't look like a server address\n");
  EXPECT_TRUE(engine_running(*state_, Mode::paper));
  EXPECT_FALSE(read_server_info(data_));
}

TEST_F(InstallerStandIn, SshProblemsStopAtTheProbe) {
  installer("echo QUILLMOOR_URL=https://h; echo QUILLMOOR_TOKEN=tok");
  // A first successful install records the server and the key it showed, which the changed key is
  // compared with below.
  ASSERT_TRUE(install().ok()) << log();
  // The successful install stopped the local bots; they have to run again for the last check to
  // mean anything.
  local_bots_run();

  // The server is still recorded: its changed key is refused.
  rig_.replace_host_key();
  auto changed = install(true);
  EXPECT_TRUE(changed.error().starts_with("The server at that address isn't the one this app set up before"))
      << changed.error();
  // Comparing the whole log shows that nothing came between connecting and the error, so no bots
  // were stopped and nothing was uploaded.
  EXPECT_EQ(log(), "==> Connecting to the server\nERROR: " + changed.error() + "\n");

  const char* path = std::getenv("PATH");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string saved_path = path ? path : "";
  // With an empty folder as the whole search path, ssh cannot be found, and the start fails with
  // "No such file or directory".
  fs::create_directories(root_ / "empty-path");
  ::setenv("PATH", (root_ / "empty-path").c_str(), 1);
  auto missing = install(true);
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(missing.error(),
            "couldn't run ssh (No such file or directory). This computer needs OpenSSH, which macOS and Windows 10+ include.");
  EXPECT_TRUE(engine_running(*state_, Mode::paper));  // nothing was stopped
}

}  // namespace
}  // namespace qm::desktop::testing

namespace qm::desktop::testing {
namespace {

TEST_F(InstallerStandIn, QuittingDuringAnInstallMarksTheLogAndEndsSsh) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the forked child keeps this test's servers
  // The sleep keeps the installer busy on the server while the program quits.
  installer("echo installer-running; sleep 30");
  // Runs in the forked child. std::exit runs the exit handlers and static destructors but not the
  // fixture's destructor, so the test server, which belongs to the parent, stays up. Quitting
  // waits for the installer's first line, so the connection is in use by then.
  auto quit_mid_install = [&] {
    std::thread([&] { (void)install(); }).detach();
    eventually([&] { return log().find("installer-running") != std::string::npos; }, 30s);
    std::exit(0);  // the program quits as the window closes
  };
  // Every way of ending is accepted here; what counts is what the child left in the shared data
  // folder, which the parent reads next.
  EXPECT_EXIT(quit_mid_install(), [](int) { return true; }, "");
  const std::string text = log();
  EXPECT_NE(text.find("installer-running\nERROR: the install was interrupted because Quillmoor was closed."),
            std::string::npos)
      << text;
  // A position of 0 means the error text begins with the phrase, so the "ERROR: " mark has been
  // taken off.
  EXPECT_EQ(install_error_line(text).value_or("").find("the install was interrupted"), 0u);
  // The installer may finish without us: the local live bot stays stopped from now on.
  EXPECT_EQ(read_move_pending(data_).value_or(MovePending{}).host, rig_.address());
  // The ssh connection ended with the program: no process of this test's data folder is left.
  auto ps = run_and_capture({"ps", "-axww", "-o", "command="});
  ASSERT_TRUE(ps);
  // The key's path lies in this test's own data folder, so other ssh processes on the machine do
  // not match. The doubled w above keeps ps from cutting long command lines.
  EXPECT_EQ(ps->find("ssh -i " + (data_ / "server" / "id_ed25519").string()), std::string::npos);
}

}  // namespace
}  // namespace qm::desktop::testing
