// The server installer (server/install.sh) on the test server, driven the way the desktop
// drives it: the upload as a tar stream into ssh, unpacked by root into a fresh folder.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "desktop/remote/child_process.h"
#include "desktop/remote/install_output.h"
#include "tests/remote/support/server_rig.h"
#include "tests/support/build_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::test::ServerRig;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
fs::path resources() { return qm::testing::bin_dir(); }

struct Installed {
  int status = -1;
  std::string output;
  std::string value(const std::string& key) const { return output_value(output, key).value_or("<none>"); }
};

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = t_.path() / "id_ed25519";
    // The empty passphrase matters: install runs ssh with BatchMode=yes, which can't ask for one.
    ASSERT_TRUE(run_child({"ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key_.string()}},
                          Stream::null_device(), Stream::captured(), Stream::captured())
                    .ok());
    rig_.authorize(slurp(key_.string() + ".pub"));
  }

  // A staging folder like the desktop's: the server folder, app/VERSION, import/.
  fs::path stage(const std::string& version, const std::map<std::string, std::string>& import = {}) {
    // The counter gives a new name per call, upload-1 and then upload-2. With an existing target,
    // cp -r would put the server folder inside it and install.sh would no longer sit at the top.
    fs::path up = t_.path() / ("upload-" + std::to_string(++uploads_));
    // -L copies what links point to, so a test can replace the engine in its staging folder
    // without touching the build's own file.
    EXPECT_TRUE(run_child({"cp", {"-rL", (resources() / "server").string(), up.string()}}, Stream::null_device(),
                          Stream::captured(), Stream::captured())
                    .ok());
    put(up / "app/VERSION", version);
    for (const auto& [name, text] : import) {
      fs::path p = up / "import" / name;
      // State files have to be real databases, because the installed engines open them and
      // carried() queries them afterwards.
      if (name.ends_with(".db")) {  // a small SQLite database holding the text
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(run_child({"sqlite3", {p.string(), "CREATE TABLE carried(x); INSERT INTO carried VALUES('" + text + "');"}},
                              Stream::null_device(), Stream::captured(), Stream::captured())
                        .ok());
      } else {
        put(p, text);
      }
    }
    return up;
  }

  Installed install(const fs::path& upload, bool import) {
    // The archive lies beside the upload folder, not in it, so tar doesn't try to pack its own
    // output.
    fs::path tgz = upload.string() + ".tgz";
    auto packed = run_child({"tar", {"--owner=0", "--group=0", "--numeric-owner", "-czf", tgz.string(), "-C",
                                     upload.string(), "."}},
                            Stream::null_device(), Stream::captured(), Stream::captured());
    EXPECT_TRUE(packed.ok()) << packed.err;
    // The exit status is saved in rc before the temporary folder is removed, so ssh returns the
    // status of the installer, or of the unpacking step that failed, and not that of rm. The
    // archive arrives on standard input, which is why tar reads from "-".
    std::string remote =
        "d=$(mktemp -d) && tar --no-same-owner --no-same-permissions -xzf - -C \"$d\" && bash \"$d/install.sh\" "
        "--site 127.0.0.1" +
        std::string(import ? " --import" : "") + "; rc=$?; rm -rf \"$d\"; exit $rc";
    int in = ::open(tgz.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = run_child({"ssh",
                        {"-i", key_.string(), "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o",
                         "UserKnownHostsFile=" + (t_.path() / "known_hosts").string(), "-p",
                         std::to_string(rig_.ssh_port()), "root@127.0.0.1", remote}},
                       Stream::to_fd(in), Stream::captured(), Stream::captured());
    ::close(in);
    // Standard output comes first and standard error after it, so comparing positions in this text
    // tells the order in time just for lines of the same stream.
    return {r.exit_status, r.out + r.err};
  }

  // GET <url><path> with the token, trusting only the certificate the installer printed.
  std::string fetch(const Installed& inst, const std::string& path) {
    fs::path der = t_.path() / "cert.b64";
    // The installer prints the certificate as base64 of its DER form on one line; curl's --cacert
    // wants PEM, hence the conversion. Curl's error text is returned along with the body, so a
    // refused certificate shows in the failure message.
    put(der, inst.value("QUILLMOOR_CERT"));
    fs::path pem = t_.path() / "cert.pem";
    run_child({"sh", {"-c", "base64 -d '" + der.string() + "' | openssl x509 -inform DER -out '" + pem.string() + "'"}},
              Stream::null_device(), Stream::captured(), Stream::captured());
    auto r = run_child({"curl", {"-sS", "--noproxy", "*", "--max-time", "20", "--cacert", pem.string(), "-H",
                                 "Authorization: Bearer " + inst.value("QUILLMOOR_TOKEN"),
                                 inst.value("QUILLMOOR_URL") + path}},
                       Stream::null_device(), Stream::captured(), Stream::captured());
    return r.out + r.err;
  }

  qm::testing::TempDir t_;
  ServerRig rig_;
  fs::path key_;
  int uploads_ = 0;
};

// sqlite3 ends a row with a newline, so a database staged with "paper" gives "paper\n". A missing
// table gives an empty string.
std::string carried(const fs::path& db) {
  return run_child({"sqlite3", {db.string(), "SELECT x FROM carried"}}, Stream::null_device(), Stream::captured(),
                   Stream::captured())
      .out;
}

// The mask drops the file type and keeps the permission bits. If stat fails, the zeroed struct
// gives 0, which can't pass for 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(Installer, FreshInstallWithImportThenUpdateKeepsTokenAndCertificate) {
  // A stale side file of a state file that arrives without one must not be read with it.
  ASSERT_EQ(rig_.run("mkdir -p /home/quillmoor/data && printf stale > /home/quillmoor/data/state_paper.db-wal"), 0);
  auto first = install(stage("1.0.0", {{"state_paper.db", "paper"},
                                       {"state_live.db", "live"},
                                       {"candles.db", "candles"},
                                       {"credentials.json", "{\"key\":\"k\",\"secret\":\"c2VjcmV0\"}"}}),
                       true);
  ASSERT_EQ(first.status, 0) << first.output << rig_.journal("quillmoor-paper") << rig_.journal("quillmoor-live");
  // Nothing ran on this server before, so a first install has no services to stop and must not
  // report that it did.
  EXPECT_EQ(first.output.find("QUILLMOOR_SERVICES_STOPPED"), std::string::npos);
  EXPECT_NE(first.output.find("QUILLMOOR_SERVICES_STARTED"), std::string::npos);
  EXPECT_EQ(first.value("QUILLMOOR_URL"), "https://127.0.0.1:" + std::to_string(rig_.https_port()));
  EXPECT_EQ(first.value("QUILLMOOR_HTTPS"), "0");
  const std::string token = first.value("QUILLMOOR_TOKEN");
  EXPECT_GE(token.size(), 24u);
  // The token appears only on its own line.
  EXPECT_EQ(first.output.find(token), first.output.find("QUILLMOOR_TOKEN=" + token) + 16);
  // The line before places the first occurrence right after "QUILLMOOR_TOKEN=", which is 16
  // characters long. This search starts one character past that occurrence and must find no second
  // one.
  EXPECT_EQ(first.output.find(token, first.output.find(token) + 1), std::string::npos);

  fs::path data = rig_.path("/home/quillmoor/data"), settings = rig_.path("/home/quillmoor/.quillmoor");
  EXPECT_EQ(carried(data / "state_paper.db"), "paper\n");
  EXPECT_EQ(carried(data / "state_live.db"), "live\n");
  EXPECT_EQ(carried(data / "candles.db"), "candles\n");
  EXPECT_TRUE(fs::exists(data / ".installed"));  // written once the bots were started
  // The stale side file was set aside, not left for SQLite to apply.
  std::string aside;
  // The copy's suffix isn't known here, so the server's shell expands the pattern and cat returns
  // the content.
  rig_.run("cat /home/quillmoor/data/state_paper.db-wal.bak-*", &aside);
  EXPECT_EQ(aside, "stale");
  for (const fs::path& p : {settings / "credentials.json", settings / "api_token"}) EXPECT_EQ(mode_of(p), 0600u) << p;
  EXPECT_EQ(slurp(settings / "api_token"), token + "\n");
  struct stat st {};
  ::stat((settings / "credentials.json").c_str(), &st);
  std::string owner;
  rig_.run("id -u quillmoor", &owner);
  // id prints the number with a newline, so one is added to the uid before comparing. The service
  // runs as this user and couldn't read a 0600 file owned by root.
  EXPECT_EQ(std::to_string(st.st_uid) + "\n", owner);
  const std::string calls = rig_.calls();
  EXPECT_NE(calls.find("useradd --system"), std::string::npos);
  EXPECT_NE(calls.find("systemctl enable --now quillmoor-paper quillmoor-live"), std::string::npos);
  std::string unit = slurp(rig_.path("/etc/systemd/system/quillmoor-live.service"));
  EXPECT_NE(unit.find("User=quillmoor"), std::string::npos);
  EXPECT_NE(unit.find("--stay-up"), std::string::npos);
  EXPECT_NE(unit.find("--confirm-live"), std::string::npos);
  EXPECT_NE(unit.find("TimeoutStopSec=45"), std::string::npos);
  EXPECT_NE(unit.find("--host 127.0.0.1 --port " + std::to_string(rig_.live_port())), std::string::npos);
  // Nothing of the upload is left in the server's /tmp.
  EXPECT_TRUE(fs::is_empty(rig_.path("/tmp")));

  // Both bots answer under one HTTPS address, trusted through the reported certificate only.
  EXPECT_NE(fetch(first, "/paper/status").find("\"engine\""), std::string::npos) << fetch(first, "/paper/status");
  EXPECT_NE(fetch(first, "/live/status").find("\"mode\":\"live\""), std::string::npos) << fetch(first, "/live/status");
  EXPECT_NE(fetch(first, "/paper/ui/").find("<html"), std::string::npos);

  // The update, while an earlier install still holds the lock and with files to import, as
  // when a desktop installs again after losing its connection: it waits, then leaves the
  // running bots their state; services stopped and started again, token and certificate kept.
  // The holder lets go once the installer waits for it (at most after a minute).
  ASSERT_EQ(rig_.run("setsid flock /run/quillmoor-install.lock sh -c 'for i in $(seq 1200); do "
                     "pgrep -f \"flock -[w] 300\" >/dev/null && break; sleep 0.05; done' </dev/null >/dev/null 2>&1 & "
                     "while flock -n /run/quillmoor-install.lock true; do sleep 0.02; done"),
            0);
  // This upload asks for an import and carries a different state_paper.db, holding "other", so an
  // import that wrongly ran would be visible below.
  auto second = install(stage("1.1.0", {{"state_paper.db", "other"}}), true);
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("==> Waiting for an earlier install on this server to finish"), std::string::npos);
  EXPECT_NE(second.output.find("updating the program only"), std::string::npos);
  size_t stopped = second.output.find("QUILLMOOR_SERVICES_STOPPED");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_GT(second.output.find("QUILLMOOR_SERVICES_STARTED"), stopped);
  EXPECT_EQ(second.value("QUILLMOOR_TOKEN"), token);
  EXPECT_EQ(second.value("QUILLMOOR_CERT"), first.value("QUILLMOOR_CERT"));
  EXPECT_EQ(slurp(rig_.path("/opt/quillmoor/app/VERSION")), "1.1.0");
  // Still "paper" and not "other": the trades of a bot already living on the server outrank the
  // uploaded file.
  EXPECT_EQ(carried(data / "state_paper.db"), "paper\n");
  EXPECT_NE(fetch(second, "/live/status").find("\"mode\":\"live\""), std::string::npos);
}

TEST_F(Installer, FailedUpdatePutsThePreviousProgramBackAndStartsIt) {
  // This working version is what the failed update below has to fall back to.
  ASSERT_EQ(install(stage("1.0.0"), false).status, 0);
  // A new program that passes the platform check but never comes up as a service.
  fs::path broken = stage("2.0.0");
  fs::remove(broken / "app/quillmoor-engine");
  // The script answers --help with status 0, which gets it past a check that just runs the program
  // that way. Started with other arguments it prints "broken" and exits 1, so the services can't
  // stay up.
  put(broken / "app/quillmoor-engine", "#!/bin/sh\n[ \"$1\" = --help ] && exit 0\necho broken >&2\nexit 1\n");
  // A file written through ofstream has no execute bit, so without this the program would fail for
  // a different reason than the one under test.
  fs::permissions(broken / "app/quillmoor-engine", fs::perms(0755));
  auto r = install(broken, false);
  // Putting the old version back doesn't turn the update into a success: the status stays 1.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("QUILLMOOR_SERVICES_STOPPED"), std::string::npos);
  size_t put_back = r.output.find("==> Putting the previous state back");
  ASSERT_NE(put_back, std::string::npos) << r.output;
  EXPECT_GT(r.output.find("QUILLMOOR_SERVICES_STARTED"), put_back);
  // The error line comes last, after the bots run again on the previous version.
  ASSERT_TRUE(install_error_line(r.output));
  EXPECT_GT(r.output.rfind("ERROR: "), r.output.rfind("QUILLMOOR_SERVICES_STARTED"));
  // No token is printed for a failed update, so a caller looking for that line can't take the
  // output for a finished install.
  EXPECT_EQ(output_value(r.output, "QUILLMOOR_TOKEN"), std::nullopt);
  EXPECT_EQ(slurp(rig_.path("/opt/quillmoor/app/VERSION")), "1.0.0");
  EXPECT_EQ(rig_.run("systemctl is-active --quiet quillmoor-paper && systemctl is-active --quiet quillmoor-live"), 0);
}

TEST_F(Installer, RefusesAnUnfitServerBeforeChangingAnything) {
  struct Case {
    std::string name, prepare, error_start;
  };
  // The cases share one server and run in this order. The first removes the systemd folder, which
  // the end of the loop restores; the last replaces /etc/os-release, which nothing restores, so a
  // case added after it would meet a server that isn't Debian. An empty prepare marks the case
  // whose fault lies in the upload, not on the server.
  const Case cases[] = {
      {"no systemd", "rmdir /run/systemd/system", "This server doesn't run systemd"},
      {"engine does not run", "", "The Quillmoor program doesn't run on this server: "},
      {"not Debian", "rm /etc/os-release && printf 'ID=fedora\\n' > /etc/os-release", "Quillmoor installs on Debian"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_EQ(rig_.run(c.prepare, &out), 0) << out;
    fs::path up = stage("1.0.0");
    if (c.prepare.empty()) {
      fs::remove(up / "app/quillmoor-engine");
      put(up / "app/quillmoor-engine", "#!/bin/sh\necho 'error while loading shared libraries: libssl.so.3' >&2\nexit 127\n");
      fs::permissions(up / "app/quillmoor-engine", fs::perms(0755));
    }
    auto r = install(up, false);
    EXPECT_EQ(r.status, 1) << c.name;
    ASSERT_TRUE(install_error_line(r.output)) << c.name << r.output;
    // Just the start is compared, since the engine case ends in a colon and goes on with details.
    EXPECT_TRUE(install_error_line(r.output)->starts_with(c.error_start)) << *install_error_line(r.output);
    // Together these three checks cover the traces of an install: the program folder, the user
    // account and the enabled services.
    EXPECT_FALSE(fs::exists(rig_.path("/opt/quillmoor"))) << c.name;
    EXPECT_EQ(rig_.calls().find("useradd"), std::string::npos) << c.name;
    EXPECT_EQ(rig_.calls().find("systemctl enable"), std::string::npos) << c.name;
    // Puts back what the first case removed; for the other cases the folder exists and mkdir -p
    // does nothing.
    rig_.run("mkdir -p /run/systemd/system");
  }
}

}  // namespace
}  // namespace qm::desktop
