// The update commands end to end against a local manifest and package server, with keys made
// at test time: what is offered, what is refused before the engines are touched, the
// install and restart, and the engines started again after a failed install.
#include "desktop/core/update.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "desktop/core/update_install.h"
#include "tests/support/update_fixture.h"

namespace qm::desktop {
namespace {

using namespace qm::desktop::testing;

// What install_update did to the program around it.
struct Recorder {
  std::vector<Json> progress;
  int stops = 0;
  // Whether the paper and the live engine ran when they were stopped, in that order; stop_engines
  // answers this pair.
  std::pair<bool, bool> running{true, false};
  bool server = false;
  std::vector<bool> starts;  // allow_live of each start_local_engines
  // The errno value the probe answers; 0 means the folder can be written to.
  int probe_error = 0;
  std::vector<fs::path> probed, restarts;

  // The hooks hold a pointer to this recorder, so it must stay in place and outlive any install
  // that uses them.
  UpdateHooks hooks() {
    UpdateHooks h;
    h.progress = [this](const Json& p) { progress.push_back(p); };
    h.stop_engines = [this] {
      ++stops;
      return running;
    };
    h.server_saved = [this] { return server; };
    h.start_engines = [this](bool live) { starts.push_back(live); };
    h.probe = [this](const fs::path& folder) {
      probed.push_back(folder);
      return probe_error;
    };
    // Unlike the real restart this one returns, so install_update comes back to the test, which
    // can then look at the result.
    h.restart = [this](const fs::path& dir) { restarts.push_back(dir); };
    return h;
  }
};

// Sets up an installed program, a local update server and two key pairs, of which the settings
// trust only `ours`. publish() and publish_signed() decide what the server offers, and the tests
// run the update functions against it. The current version is fixed at 0.1.0, so it stays the same
// even after an install.
class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ours = make_key(keys.path(), "ours");
    theirs = make_key(keys.path(), "theirs");
    // The program folder sits alone inside root, so anything an install leaves next to it shows up
    // in beside_app().
    app = root.path() / "quillmoor";
    fs::create_directory(app);
    write_file(app / "quillmoor", "old program");
    settings.endpoint = server.url("/latest.json");
    settings.public_key = ours.key_line();
    settings.current_version = "0.1.0";
    settings.fetch.allow_loopback_http = true;
  }

  // Puts a package on the server and offers it as `offered` in the manifest.
  void publish(const std::string& offered, const std::vector<Entry>& entries, const SigningKey& key,
               const std::string& signed_version, bool announce_size = true) {
    fs::path pkg = keys.path() / ("q-" + offered + ".tar.gz");
    make_package(pkg, entries);
    // The signed comment carries a version of its own. Giving it a different one from the
    // manifest's imitates an old, properly signed package offered as a new one.
    std::string signature = sign(key, pkg, "timestamp:1\tquillmoor " + signed_version);
    publish_signed(offered, read_file(pkg), signature, announce_size);
  }
  // Takes the package and the signature separately, so a test can pair bytes with a signature that
  // was not made for them.
  void publish_signed(const std::string& offered, const std::string& package, const std::string& signature,
                      bool announce_size = true) {
    Json manifest = {{"version", offered},
                     {"notes", "Better charts"},
                     {"pub_date", "2026-11-02T10:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", server.url("/q.tar.gz")}, {"signature", signature}}}}}};
    server.set("/latest.json", {manifest.dump()});
    server.set("/q.tar.gz", {package, announce_size, "", 4096});
  }

  std::vector<std::string> beside_app() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root.path())) out.push_back(e.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir keys, root;
  SigningKey ours, theirs;
  fs::path app;
  UpdateServer server;
  UpdateSettings settings;
};

TEST_F(UpdateFlow, CheckOffersOnlyANewerVersion) {
  publish("0.1.1", release_entries("0.1.1"), ours, "0.1.1");
  // Compares the whole answer as text, which also fixes the order of the fields and the rewritten
  // form of the date.
  EXPECT_EQ(check_update(settings).dump(),
            R"({"version":"0.1.1","current_version":"0.1.0","notes":"Better charts","date":"2026-11-02 10:00:00.0 +00:00:00"})");
  // Neither the running version nor an older one counts as an update, even with a valid signature.
  for (const char* version : {"0.1.0", "0.0.9"}) {
    publish(version, release_entries(version), ours, version);
    EXPECT_TRUE(check_update(settings).is_null()) << version;
  }
  EXPECT_EQ(server.hits("/q.tar.gz"), 0);  // a check never downloads

  UpdateSettings none = settings;
  none.endpoint = "";
  EXPECT_EQ(refusal([&] { check_update(none); }), "updates are not set up in this build");
  Recorder rec;
  // A read-only place would be refused with a message of its own, so the answer below shows that
  // the missing endpoint is noticed first.
  rec.probe_error = EROFS;
  EXPECT_EQ(refusal([&] { install_update(none, app, rec.hooks()); }), "updates are not set up in this build");
  UpdateSettings bad_key = settings;
  bad_key.public_key = "not a key";
  EXPECT_NE(refusal([&] { check_update(bad_key); }).find("not a minisign public key"), std::string::npos);
  UpdateSettings gone = settings;
  gone.endpoint = server.url("/nothing.json");
  EXPECT_EQ(refusal([&] { check_update(gone); }), "the update server answered HTTP 404");
}

TEST_F(UpdateFlow, InstallsAVerifiedUpdateThenRestarts) {
  publish("0.1.1", release_entries("0.1.1"), ours, "0.1.1");
  Recorder rec;
  // Joining with an empty name adds a trailing slash. The recorded paths below show that it makes
  // no difference: the probe gets the parent folder and the restart gets the plain path.
  install_update(settings, app / "", rec.hooks());  // the folder, however it is written
  // The parent is probed because the download folder and the replaced copy are placed there,
  // beside the program.
  EXPECT_EQ(rec.probed, (std::vector<fs::path>{root.path()}));
  EXPECT_EQ(rec.stops, 1);
  EXPECT_TRUE(rec.starts.empty());
  EXPECT_EQ(rec.restarts, (std::vector<fs::path>{app}));
  EXPECT_EQ(read_file(app / "quillmoor"), "#!/bin/sh\necho quillmoor 0.1.1\n");
  // Percentages of the announced size per chunk, never falling, the last chunk at 100, then
  // 100 once more for the verified package.
  ASSERT_GE(rec.progress.size(), 2u);
  // Neighbouring values may be equal, since small chunks can round to the same percentage.
  for (size_t i = 1; i < rec.progress.size(); ++i) EXPECT_LE(rec.progress[i - 1], rec.progress[i]);
  EXPECT_EQ(rec.progress[rec.progress.size() - 2], 100);
  EXPECT_EQ(rec.progress.back(), 100);
  // The download folder is gone; the replaced copy waits for the next start.
  auto names = beside_app();
  ASSERT_EQ(names.size(), 2u);
  // The dot sorts before letters, so the replaced copy comes first; the rest of its name is not
  // fixed.
  EXPECT_EQ(names[0].rfind(".quillmoor-old-", 0), 0u);
  EXPECT_EQ(names[1], "quillmoor");
}

// The real restart: an old program (a child process of this test) installs the update and
// ends; the new program then starts through the install path and says so.
TEST_F(UpdateFlow, TheNewProgramStartsFromTheInstallPathOnceTheOldOneHasEnded) {
  fs::path fifo = root.path() / "said";
  // Opening a fifo for reading waits for a writer, so the test needs no polling to learn that the
  // new program has started.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script writes its own $0 into the fifo, which tells the test the path it was started by.
  publish("0.1.1", {{"quillmoor", AE_IFREG, "#!/bin/sh\necho \"quillmoor 0.1.1 as $0\" > '" + fifo.string() + "'\n", 0755}},
          ours, "0.1.1");
  // The install runs in a child because the restart ends the process that calls it; here that must
  // not be the test program.
  pid_t old = ::fork();
  if (old == 0) {
    Recorder rec;
    UpdateHooks hooks = rec.hooks();
    hooks.restart = [](const fs::path& dir) { restart_into(dir); };
    try {
      install_update(settings, app, hooks);
    } catch (...) {
    }
    ::_exit(1);  // restart_into never returns
  }
  int status = 0;
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // else nobody writes the fifo
  // Blocks until the new program opens the fifo, then reads to its end. The path must be the
  // install path, not the download folder or the replaced copy.
  EXPECT_EQ(read_file(fifo), "quillmoor 0.1.1 as " + (app / "quillmoor").string() + "\n");
}

// The release tool and the updater agree on the package, the signature and the manifest.
TEST_F(UpdateFlow, AReleaseMadeByTheReleaseToolInstalls) {
  fs::path build = keys.path() / "build";
  fs::create_directories(build / "webui");
  write_file(build / "quillmoor", "#!/bin/sh\necho 0.3.0\n");
  fs::permissions(build / "quillmoor", fs::perms(0755));
  write_file(build / "webui" / "index.html", "<p>0.3.0</p>");
  write_file(keys.path() / "notes", "Faster \"charts\"\nand more");
  fs::path out = keys.path() / "release";
  // The tool gets the build folder, the version, the base address for the package, the secret key,
  // the output folder and the notes file. The base address ends in /q, so the package is served
  // below it under the name the tool chose.
  run(std::string(QM_SOURCE_DIR) + "/scripts/make-update-release '" + build.string() + "' 0.3.0 '" +
      server.url("/q") + "' '" + ours.secret.string() + "' '" + out.string() + "' '" + (keys.path() / "notes").string() + "'");
  server.set("/latest.json", {read_file(out / "latest.json")});
  server.set("/q/quillmoor-0.3.0-linux-x86_64.tar.gz", {read_file(out / "quillmoor-0.3.0-linux-x86_64.tar.gz")});

  Json offer = check_update(settings);
  EXPECT_EQ(offer["version"], "0.3.0");
  // The quotes and the line break in the notes must survive being written to JSON and read back.
  EXPECT_EQ(offer["notes"], "Faster \"charts\"\nand more");
  Recorder rec;
  install_update(settings, app, rec.hooks());
  EXPECT_EQ(rec.restarts.size(), 1u);
  EXPECT_EQ(read_file(app / "webui" / "index.html"), "<p>0.3.0</p>");
}

TEST_F(UpdateFlow, WithoutAnAnnouncedSizeEachChunkSendsNull) {
  publish("0.1.1", release_entries("0.1.1"), ours, "0.1.1", /*announce_size=*/false);
  Recorder rec;
  install_update(settings, app, rec.hooks());
  ASSERT_GE(rec.progress.size(), 2u);
  // Without a total there is no percentage to send. The last entry is left out of the loop because
  // it is the 100 for the verified package, which needs no total.
  for (size_t i = 0; i + 1 < rec.progress.size(); ++i) EXPECT_TRUE(rec.progress[i].is_null());
  EXPECT_EQ(rec.progress.back(), 100);
}

TEST_F(UpdateFlow, RefusesBeforeTheEnginesAreTouched) {
  fs::path other = keys.path() / "other.tar.gz";
  make_package(other, release_entries("0.1.9"));
  fs::path real = keys.path() / "real.tar.gz";
  make_package(real, release_entries("0.2.0"));
  // A correct signature for the 0.2.0 package. The cases below reuse it with its algorithm
  // changed, and with a body too large to get as far as the signature check.
  std::string good_sig = sign(ours, real, "quillmoor 0.2.0");
  std::string other_algorithm = with_algorithm(good_sig, "EZ");

  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* why;
    // 1 MiB unless the case sets its own; the oversized one allows 1000 bytes and serves 2000.
    uint64_t cap = 1 << 20;
  } cases[] = {
      {"bad signature", [&] { publish_signed("0.2.0", read_file(real), sign(ours, other, "quillmoor 0.2.0")); },
       "does not match the downloaded package"},
      {"wrong key", [&] { publish("0.2.0", release_entries("0.2.0"), theirs, "0.2.0"); }, "signed with another key"},
      {"unknown algorithm", [&] { publish_signed("0.2.0", read_file(real), other_algorithm); },
       "algorithm this program does not accept"},
      {"older package replayed", [&] { publish("0.2.0", release_entries("0.0.1"), ours, "0.0.1"); },
       "for another version"},
      {"package too large", [&] { publish_signed("0.2.0", std::string(2000, 'x'), good_sig); }, "larger than", 1000},
      {"nothing newer", [&] { publish("0.1.0", release_entries("0.1.0"), ours, "0.1.0"); },
       "there is no update to install"},
  };
  for (const auto& c : cases) {
    // The settings are shared by all cases, so the cap is set on every round; otherwise the 1000
    // bytes of one case would carry over to the next.
    settings.max_package_bytes = c.cap;
    c.publish();
    Recorder rec;
    EXPECT_NE(refusal([&] { install_update(settings, app, rec.hooks()); }).find(c.why), std::string::npos) << c.name;
    // Being refused is not enough: the engines must not have been stopped, so nothing needs
    // starting again either.
    EXPECT_EQ(rec.stops, 0) << c.name;
    EXPECT_TRUE(rec.starts.empty()) << c.name;
    EXPECT_TRUE(rec.restarts.empty()) << c.name;
    EXPECT_EQ(read_file(app / "quillmoor"), "old program") << c.name;
    // The download folder must be gone after a refusal too, leaving just the program folder.
    EXPECT_EQ(beside_app(), (std::vector<std::string>{"quillmoor"})) << c.name;
  }
}

TEST_F(UpdateFlow, AReadOnlyPlaceIsRefusedBeforeAnythingIsFetched) {
  publish("0.1.1", release_entries("0.1.1"), ours, "0.1.1");
  // These three errors of the probe get the same advice to the user, whatever the exact cause.
  for (int err : {EROFS, EACCES, EPERM}) {
    Recorder rec;
    rec.probe_error = err;
    EXPECT_EQ(refusal([&] { install_update(settings, app, rec.hooks()); }),
              "Quillmoor is installed in a read-only place, so it can't update itself there. Install it in a folder "
              "you can write to and press Update again \u2014 your bots and settings are not affected");
    EXPECT_EQ(rec.stops, 0);
  }
  // The manifest was not asked for in any round, so the probe comes before the first request.
  EXPECT_EQ(server.hits("/latest.json"), 0);
  Recorder other;
  other.probe_error = EEXIST;  // any other failure of the probe is no reason to stop
  install_update(settings, app, other.hooks());
  EXPECT_EQ(other.restarts.size(), 1u);
}

TEST_F(UpdateFlow, AFailedInstallStartsTheEnginesThatRan) {
  // Signed and verified, but it holds no program: the install step fails.
  publish("0.1.1", {{"presets.json", AE_IFREG, "{}"}}, ours, "0.1.1");
  // Which engines ran, whether a server is saved, and the allow_live value of each start expected
  // after the failure.
  struct Case {
    bool paper, live, server;
    std::vector<bool> starts;
  } cases[] = {
      {false, false, false, {}},      // none ran: none is started
      {true, false, false, {false}},  // paper only: paper, live not allowed
      {false, true, false, {true}},   // live only: paper and live
      {true, true, false, {true}},
      {true, true, true, {}},  // a server is saved: the bots run there
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.running = {c.paper, c.live};
    rec.server = c.server;
    // The package passes the signature check, so the failure comes after the engines were stopped;
    // that is why they have to be started again.
    EXPECT_EQ(refusal([&] { install_update(settings, app, rec.hooks()); }),
              "the update package is not valid: it holds no quillmoor program");
    EXPECT_EQ(rec.stops, 1);
    // The live flag follows what ran before: {true, false} gives one start with false, {false,
    // true} one with true. An engine the user had not running for live trading must not come up
    // through a failed update.
    EXPECT_EQ(rec.starts, c.starts) << c.paper << c.live << c.server;
    EXPECT_TRUE(rec.restarts.empty());
    // The failed install leaves the old program in place, with no download or replaced copy beside
    // it.
    EXPECT_EQ(read_file(app / "quillmoor"), "old program");
    EXPECT_EQ(beside_app(), (std::vector<std::string>{"quillmoor"}));
  }
}

TEST_F(UpdateFlow, OneInstallAtATimeAndNoneDuringAServerOperation) {
  publish("0.1.1", release_entries("0.1.1"), ours, "0.1.1");
  // Two promises keep the threads in step: the first tells the test that the download has begun,
  // the second lets the paused install go on.
  std::promise<void> downloading, second_done;
  Recorder first;
  UpdateHooks hooks = first.hooks();
  bool told = false;
  hooks.progress = [&](const Json&) {
    // Progress comes many times, but a promise can be set just once; a second set_value would
    // throw inside the install.
    if (told) return;
    told = true;
    downloading.set_value();
    // Holds the first install in the middle of its download, so the second attempt surely meets a
    // running one.
    second_done.get_future().wait();
  };
  // The async launch policy forces a thread of its own; a deferred start would wait for get(), and
  // the test would block on the line below.
  auto running = std::async(std::launch::async, [&] { install_update(settings, app, hooks); });
  downloading.get_future().wait();
  Recorder second;
  EXPECT_EQ(refusal([&] { install_update(settings, app, second.hooks()); }), "an update is already being installed");
  tidy_after_update(app);  // leaves the running install's download alone
  // The program folder and the download folder of the paused install.
  EXPECT_EQ(beside_app().size(), 2u);
  second_done.set_value();
  // Waits for the first install to end and would rethrow its error here.
  running.get();
  EXPECT_EQ(first.restarts.size(), 1u);
  EXPECT_EQ(second.stops, 0);

  Recorder busy;
  UpdateHooks claimed = busy.hooks();
  // Stands for a caller whose claim on the server operation is refused; a claim otherwise hands
  // back an object to hold.
  claimed.claim = []() -> std::shared_ptr<void> { throw UpdateError("another server operation is still running"); };
  EXPECT_EQ(refusal([&] { install_update(settings, app, claimed); }), "another server operation is still running");
  // The claim is asked for before the probe, so a refused one leaves the folder untouched.
  EXPECT_TRUE(busy.probed.empty());
  // The refusal released the install flag.
  publish("0.1.2", release_entries("0.1.2"), ours, "0.1.2");
  Recorder after;
  install_update(settings, app, after.hooks());
  EXPECT_EQ(after.restarts.size(), 1u);
  // With no install running, the tidy-up removes the replaced copies that the finished installs
  // left beside the program.
  tidy_after_update(app);
  EXPECT_EQ(beside_app(), (std::vector<std::string>{"quillmoor"}));
}

// The folder turns read-only between the verified download and the install (a tmpfs in a
// mount namespace of a child process, when this test may make one): the read-only message,
// and the engines started again.
TEST_F(UpdateFlow, AnInstallThatMeetsAReadOnlyPlaceAnswersTheMessage) {
  fs::path mnt = root.path() / "mnt";
  fs::create_directory(mnt);
  fs::path pkg = keys.path() / "ro.tar.gz";
  make_package(pkg, release_entries("0.1.1"));
  publish_signed("0.1.1", read_file(pkg), sign(ours, pkg, "quillmoor 0.1.1"));
  int pipe_fds[2];
  // Checks made in the forked child would not count in the parent's test result, so the child
  // sends its findings through this pipe.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Mounts are made private first, so that the tmpfs and its later remount don't spread outside
    // the child's namespace. Exit code 77 tells the parent that this system doesn't permit it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
      ::_exit(77);
    // The program folder is made again inside the tmpfs, since the one from SetUp lies outside the
    // part that turns read-only.
    fs::create_directory(mnt / "app");
    write_file(mnt / "app" / "quillmoor", "old program");
    Recorder rec;
    // Only the live engine ran, so the failed install is expected to start the engines once with
    // live allowed.
    rec.running = {false, true};
    UpdateHooks hooks = rec.hooks();
    // Replaces the recorder's own hook, so it has to record the values itself.
    hooks.progress = [&](const Json& p) {
      // The second 100 comes after the check, with the download closed.
      if (p == 100 && !rec.progress.empty() && rec.progress.back() == 100)
        ::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
      // Stored after the test above, so the first 100 finds no earlier 100 and the folder stays
      // writable until the second.
      rec.progress.push_back(p);
    };
    std::string text = refusal([&] { install_update(settings, mnt / "app", hooks); });
    text += rec.starts == std::vector<bool>{true} ? "|started" : "|not started";
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // Reads until the child has ended and its end of the pipe is closed. The parent closed its own
  // write end first, since the loop would otherwise never see the end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked before the text, because a child that could not mount has written nothing.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(text, std::string(READ_ONLY_MESSAGE) + "|started");
}

}  // namespace
}  // namespace qm::desktop
