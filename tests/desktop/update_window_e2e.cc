// End to end through the window: a built 0.1.0 `quillmoor`, installed in a folder of its
// own under a virtual display, finds 0.1.1 on a local update server, installs it when its
// test page asks, and restarts; the page of the new program then reports 0.1.1 running.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "desktop/core/engines.h"
#include "desktop/core/process.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "tests/desktop/desktop_rig.h"
#include "tests/desktop/report_inbox.h"
#include "tests/support/build_dir.h"
#include "tests/support/process_tree.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using qm::testing::with_descendants;

using qm::testing::build_dir;

void run_ok(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// The update service of the test: the manifest (0.1.1 to a 0.1.0 program, 0.1.2 to a 0.1.1
// one, told apart by the updater's User-Agent), the package, and the page's reports.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get("/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      bool next = req.get_header_value("User-Agent") == "Quillmoor/0.1.1";
      res.set_content(next ? manifest_next_ : manifest_, "application/json");
    });
    server_.Get("/q/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/gzip");
    });
    inbox_.serve(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReleaseServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  void publish(const fs::path& release_dir, const std::string& manifest_next) {
    std::lock_guard<std::mutex> lock(mutex_);
    manifest_ = read_text(release_dir / "latest.json");
    manifest_next_ = manifest_next;
    for (const auto& e : fs::directory_iterator(release_dir)) files_[e.path().filename().string()] = read_text(e.path());
  }
  // The next report whose phase is `phase`, waiting up to `limit`.
  std::optional<Json> next(const std::string& phase, std::chrono::milliseconds limit) {
    return inbox_.next(limit, [&](const Json& r) { return r.value("phase", "") == phase; });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::string manifest_, manifest_next_;
  std::map<std::string, std::string> files_;
  testing::ReportInbox inbox_;
};

// The processes whose program is `exe`.
std::vector<pid_t> running(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && target == exe) out.push_back(std::stoi(name));
  }
  return out;
}

class UpdateWindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-update-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    data_ = home_ / ".local" / "share" / "Quillmoor";
    apps_ = root_ / "apps";
    install_ = apps_ / "Quillmoor";
    fs::create_directories(home_);
    fs::create_directories(apps_);
  }
  void TearDown() override {
    // Everything the programs started ends before their folders are removed; the install
    // folder goes before the kill, so that a restart still pending finds no program.
    std::vector<pid_t> roots = running(install_ / "quillmoor");
    if (old_ > 0) roots.push_back(old_);
    std::vector<pid_t> all = with_descendants(roots);
    fs::remove_all(apps_);
    for (pid_t pid : all) ::kill(pid, SIGKILL);
    if (old_ > 0) ::waitpid(old_, nullptr, 0);
    for (pid_t pid : all) eventually([&] { return ::kill(pid, 0) != 0; }, 10s);
    for (pid_t pid : find_engine_pids(data_, std::nullopt)) ::kill(pid, SIGKILL);
    fs::remove_all(root_);
  }
  // A copy of the built install folder with `program` as its `quillmoor`.
  void make_install(const fs::path& dir, const fs::path& program) {
    fs::path bin = build_dir() / "bin";
    fs::create_directories(dir);
    fs::copy_file(program, dir / "quillmoor");
    for (const char* part : {"quillmoor-engine", "presets.json", "webui", "server"})
      if (fs::exists(bin / part)) fs::copy(bin / part, dir / part, fs::copy_options::recursive);
  }

  test_exchange::TestExchange exchange_;
  test_exchange::TestExchangeServer exchange_server_{exchange_};
  ReleaseServer releases_;
  fs::path root_, home_, data_, apps_, install_;
  pid_t old_ = -1;
};

TEST_F(UpdateWindowE2E, ABuilt010UpdatesItselfTo011AndRunsIt) {
  make_install(install_, build_dir() / "bin" / "quillmoor");
  fs::path next = root_ / "next";
  make_install(next, build_dir() / "update-e2e" / "quillmoor");
  run_ok("minisign -G -W -p '" + (root_ / "k.pub").string() + "' -s '" + (root_ / "k.key").string() + "'");
  run_ok(std::string(QM_SOURCE_DIR) + "/scripts/make-update-release '" + next.string() + "' 0.1.1 '" +
         releases_.url("/q") + "' '" + (root_ / "k.key").string() + "' '" + (root_ / "release").string() + "'");
  Json later = {{"version", "0.1.2"},
                {"platforms", {{"linux-x86_64", {{"url", releases_.url("/q/none")}, {"signature", "none"}}}}}};
  releases_.publish(root_ / "release", later.dump());
  std::string key = read_text(root_ / "k.pub");
  key = key.substr(key.find('\n') + 1);
  key = key.substr(0, key.find('\n'));

  fs::path shot = build_dir() / "test-artefacts" / "update_after_restart.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  std::vector<std::string> env = environment_without(
      {"HOME", "XDG_DATA_HOME", "QUILLMOOR_HOME", "QUILLMOOR_KRAKEN_URL", "QUILLMOOR_DEV_START", "QUILLMOOR_DEV_SNAPSHOT",
       "QUILLMOOR_DEV_REPORT", "QUILLMOOR_UPDATE_URL", "QUILLMOOR_UPDATE_PUBKEY"});
  env.push_back("HOME=" + home_.string());
  env.push_back("QUILLMOOR_KRAKEN_URL=" + exchange_server_.url());
  env.push_back("QUILLMOOR_DEV_REPORT=1");
  env.push_back("QUILLMOOR_DEV_START=quillmoor://app/test/update.html?install_from=0.1.0&report=" +
                std::to_string(releases_.port()));
  env.push_back("QUILLMOOR_DEV_SNAPSHOT=" + shot.string());
  env.push_back("QUILLMOOR_UPDATE_URL=" + releases_.url("/latest.json"));
  env.push_back("QUILLMOOR_UPDATE_PUBKEY=" + key);
  fs::path out = root_ / "quillmoor.log";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  old_ = spawn_child({.argv = {(install_ / "quillmoor").string()}, .env = env, .stdout_fd = fd, .stderr_fd = fd});
  ::close(fd);

  auto offered = releases_.next("checked", 90s);
  ASSERT_TRUE(offered) << read_text(out);
  EXPECT_EQ((*offered)["check"]["version"], "0.1.1") << offered->dump();
  EXPECT_EQ((*offered)["check"]["current_version"], "0.1.0");

  // The old program installs, ends by itself, and the new one starts in its place.
  EXPECT_EQ(testing::exit_of(old_, 90s), 0) << read_text(out);
  old_ = -1;
  auto after = releases_.next("checked", 90s);
  ASSERT_TRUE(after) << read_text(out);
  EXPECT_EQ((*after)["check"]["current_version"], "0.1.1") << after->dump();
  EXPECT_EQ((*after)["check"]["version"], "0.1.2");
  EXPECT_EQ(running(install_ / "quillmoor").size(), 1u);
  EXPECT_EQ(read_text(install_ / "quillmoor"), read_text(next / "quillmoor"));
  // Its check removed the replaced copy; nothing else is left beside the install folder.
  EXPECT_TRUE(eventually([&] { return std::distance(fs::directory_iterator(apps_), fs::directory_iterator()) == 1; },
                         10s));
  // The picture of the new program's page: the second snapshot after its first paint (the
  // first is taken at that paint, the second when the page has shown its answer).
  auto snapshots_after_second_paint = [&] {
    std::string log = read_text(out);
    size_t at = log.find("painted\n");
    at = at == std::string::npos ? at : log.find("painted\n", at + 1);
    int shots = 0;
    for (; at != std::string::npos; at = log.find("snapshot " + shot.string(), at + 1))
      if (log.compare(at, 9, "snapshot ") == 0) ++shots;
    return shots;
  };
  EXPECT_TRUE(eventually([&] { return snapshots_after_second_paint() >= 2; }, 30s)) << read_text(out);

  // The new program quits as any other would, its helpers with it.
  std::vector<pid_t> tree = with_descendants(running(install_ / "quillmoor"));
  for (pid_t pid : running(install_ / "quillmoor")) ::kill(pid, SIGTERM);
  for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 30s)) << pid;
}

}  // namespace
}  // namespace qm::desktop
