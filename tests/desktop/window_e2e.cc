// End to end: the real program `quillmoor` in a virtual display (xvfb-run), with a private
// session bus (dbus-run-session) unless a test says otherwise, a temporary HOME and the
// engines on the test exchange. A test page built into developer builds reports to a small
// server of the test on 127.0.0.1, and so does a probe script the tests run inside the real
// page. Each test ends every process it started.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/engines.h"
#include "desktop/core/process.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/server_certificate.h"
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

using qm::testing::bin_dir;

// The test's own server: collects the page's reports and serves the page of another origin.
class ReportServer {
 public:
  ReportServer() {
    inbox_.serve(server_);
    server_.Get("/forge.html", [](const httplib::Request&, httplib::Response& res) {
      // A page of another origin that talks to the program's message channel directly.
      res.set_content(R"(<!doctype html><script>
const out = { bridge: typeof window.quillmoorDesktop };
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmoor;
out.channel = !!channel;
const send = () => fetch("/report", { method: "POST", body: JSON.stringify(out) });
if (channel) channel.postMessage(JSON.stringify({ command: "stop_engine", args: { mode: "sim" } }))
  .then((t) => { out.reply = t; }, (e) => { out.rejected = String(e); }).then(send);
else send();
</script>)",
                      "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ReportServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // The next report, waiting up to `limit`.
  std::optional<Json> next(std::chrono::milliseconds limit) { return inbox_.next(limit); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  testing::ReportInbox inbox_;
};

class WindowE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-window-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    data_ = home_ / ".local" / "share" / "Quillmoor";
    artefacts_ = qm::testing::build_dir() / "test-artefacts";
    fs::create_directories(artefacts_);
  }

  void TearDown() override {
    for (pid_t pid : programs_) ::kill(pid, SIGKILL);
    for (pid_t pid : programs_) ::waitpid(pid, nullptr, 0);
    for (pid_t pid : find_engine_pids(data_, std::nullopt)) ::kill(pid, SIGKILL);
    fs::remove_all(root_);
  }

  // Starts `quillmoor` with the test's HOME and exchange plus `extra` ("NAME=value");
  // its output goes to a file of its own. `unset` names variables it does not get.
  pid_t launch(const std::vector<std::string>& extra, std::vector<std::string> unset = {}) {
    std::vector<std::string> drop{"HOME",
                                  "XDG_DATA_HOME",
                                  "QUILLMOOR_HOME",
                                  "QUILLMOOR_KRAKEN_URL",
                                  "QUILLMOOR_DEV_START",
                                  "QUILLMOOR_DEV_SNAPSHOT",
                                  "QUILLMOOR_DEV_REPORT",
                                  "QUILLMOOR_DEV_SCRIPT"};
    drop.insert(drop.end(), unset.begin(), unset.end());
    for (const std::string& e : extra) drop.push_back(e.substr(0, e.find('=')));
    std::vector<std::string> env = environment_without(drop);
    env.push_back("HOME=" + home_.string());
    env.push_back("QUILLMOOR_KRAKEN_URL=" + exchange_server_.url());
    env.push_back("QUILLMOOR_DEV_REPORT=1");
    env.insert(env.end(), extra.begin(), extra.end());
    fs::path out = root_ / ("quillmoor_" + std::to_string(programs_.size()) + ".log");
    outputs_.push_back(out);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = spawn_child({.argv = {(bin_dir() / "quillmoor").string()}, .env = env, .stdout_fd = fd, .stderr_fd = fd});
    ::close(fd);
    programs_.push_back(pid);
    return pid;
  }
  std::string output(size_t launch_index) const { return read_text(outputs_.at(launch_index)); }
  bool output_has(size_t launch_index, const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return output(launch_index).find(text) != std::string::npos; }, limit);
  }
  // Exit status of a launched program (128 + signal when killed), -1 while it still runs
  // after `limit`.
  int exit_of(pid_t pid, std::chrono::milliseconds limit = 20s) {
    int code = testing::exit_of(pid, limit);
    if (code != -1) std::erase(programs_, pid);
    return code;
  }
  std::string test_page(const std::string& query = "") const {
    return "QUILLMOOR_DEV_START=quillmoor://app/test/index.html?report=" + std::to_string(reports_.port()) + query;
  }
  std::vector<pid_t> engines() const { return find_engine_pids(data_, std::nullopt); }
  std::string api_token() const {
    std::string token = read_text(home_ / ".quillmoor" / "api_token");
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    return token;
  }
  // The setting that makes the program run `script` in its own pages once loaded;
  // REPORT_PORT in it becomes the report server's port.
  std::string probe(std::string script) const {
    for (size_t at; (at = script.find("REPORT_PORT")) != std::string::npos;)
      script.replace(at, 11, std::to_string(reports_.port()));
    fs::path file = root_ / ("probe_" + std::to_string(programs_.size()) + ".js");
    testing::write_text(file, script);
    return "QUILLMOOR_DEV_SCRIPT=" + file.string();
  }
  // The probe of the real page below; it clicks the equity range `choose` (when not empty)
  // as the user would.
  std::string real_page_probe(const std::string& choose) const {
    std::string text = REAL_PAGE_PROBE;
    text.replace(text.find("CHOSEN_RANGE"), 12, choose);
    return probe(text);
  }
  // What the window asks of the window manager, through the X tools: how many shown
  // top-level windows are named "Quillmoor" (GDK's hidden leader window carries the name
  // too), and the first one's size and minimum size.
  struct XWindow {
    int count = 0, width = 0, height = 0, min_width = 0, min_height = 0;
  };
  static XWindow x_window() {
    XWindow w;
    std::string id, info;
    std::istringstream tree(run_and_capture({"xwininfo", "-root", "-children"}).value_or(""));
    for (std::string line; std::getline(tree, line);) {
      size_t at = line.find("0x");
      if (line.find("\"Quillmoor\"") == std::string::npos || at == std::string::npos) continue;
      std::string this_id = line.substr(at, line.find(' ', at) - at);
      std::string this_info = run_and_capture({"xwininfo", "-id", this_id}).value_or("");
      if (this_info.find("Map State: IsViewable") == std::string::npos) continue;
      if (++w.count == 1) id = this_id, info = this_info;
    }
    if (id.empty()) return w;
    for (auto [key, out] : {std::pair{"Width: ", &w.width}, std::pair{"Height: ", &w.height}})
      if (size_t at = info.find(key); at != std::string::npos)
        *out = std::atoi(info.c_str() + at + std::strlen(key));
    std::string hints = run_and_capture({"xprop", "-id", id, "WM_NORMAL_HINTS"}).value_or("");
    if (size_t at = hints.find("program specified minimum size:"); at != std::string::npos)
      std::sscanf(hints.c_str() + at, "program specified minimum size: %d by %d", &w.min_width,
                  &w.min_height);
    return w;
  }

  // Runs in the real page (webui/index.html as embedded): waits until the page has
  // configured itself through the bridge and reached its engine, reports what it shows and
  // keeps, picks an equity range when asked, and asks for a screenshot.
  static constexpr const char* REAL_PAGE_PROBE = R"((async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const out = { bridge: typeof window.quillmoorDesktop, stored_range: localStorage.getItem("qm.equityRange") };
  const ready = () => window.qm && window.qm.store.connected && window.qm.store.status && window.qm.store.status.ready;
  for (let i = 0; i < 360 && !ready(); i++) await sleep(250);
  const store = window.qm && window.qm.store;
  if (store) {
    out.connected = store.connected;
    out.token_seen = store.settings.token;
    out.sim_port = store.settings.simPort;
    out.status = store.status;
    out.page_range = store.equityRange;
  }
  const shown = (id) => { const e = document.getElementById(id); return !!e && !e.hidden; };
  out.app_shown = shown("app");
  out.gate_shown = shown("gate");
  out.title = (document.getElementById("view-title") || {}).textContent;
  out.active_range = (document.querySelector("#view-dashboard .range-pill.on") || {}).textContent;
  const choose = "CHOSEN_RANGE";
  if (choose) {
    const pill = document.querySelector(`#view-dashboard [data-range-key="${choose}"]`);
    if (pill) pill.click();
    out.saved_range = localStorage.getItem("qm.equityRange");
    await sleep(300);
  }
  await fetch("http://127.0.0.1:REPORT_PORT/report", { method: "POST", body: JSON.stringify(out) }).catch(() => {});
  window.webkit.messageHandlers.quillmoorDev.postMessage("snapshot");
})();)";

  // Runs in the real page: reports once it reaches its engine, then (after the test has
  // killed the engine) what the sidebar offers, with a picture, then presses Start and
  // reports once the page reaches the new engine.
  static constexpr const char* CRASH_PROBE = R"((async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const report = (out) => fetch("http://127.0.0.1:REPORT_PORT/report", { method: "POST", body: JSON.stringify(out) }).catch(() => {});
  const text = (id) => (document.getElementById(id) || {}).textContent;
  const ready = () => window.qm && window.qm.store.connected && window.qm.store.status && window.qm.store.status.ready;
  for (let i = 0; i < 480 && !ready(); i++) await sleep(250);
  await report({ connected: !!ready(), port: window.qm && window.qm.store.settings.simPort });
  const offered = () => /^Start the/.test(text("btn-stop"));
  for (let i = 0; i < 480 && !offered(); i++) await sleep(250);
  await sleep(300);
  const log = document.getElementById("conn-log");
  await report({ badge: text("conn-text"), log: log && !log.hidden ? log.textContent : null, button: text("btn-stop"),
                 note: text("stopped-note"), banner_shown: !document.getElementById("err-banner").hidden });
  window.webkit.messageHandlers.quillmoorDev.postMessage("snapshot");
  await sleep(500);
  document.getElementById("btn-stop").click();
  for (let i = 0; i < 480 && !ready(); i++) await sleep(250);
  await report({ connected: !!ready(), port: window.qm.store.settings.simPort, badge: text("conn-text"), button: text("btn-stop") });
})();)";

  // Asks an https server for /ping under two names; reports each status, or "refused".
  static constexpr const char* TLS_PROBE = R"((async () => {
  const get = (url) => fetch(url, { cache: "no-store" }).then((r) => r.status, () => "refused");
  const out = { trusted_host: await get("https://localhost:TLS_PORT/ping"), other_host: await get("https://127.0.0.1:TLS_PORT/ping") };
  await fetch("http://127.0.0.1:REPORT_PORT/report", { method: "POST", body: JSON.stringify(out) }).catch(() => {});
})();)";

  test_exchange::TestExchange exchange_;
  test_exchange::TestExchangeServer exchange_server_{exchange_};
  ReportServer reports_;
  fs::path root_, home_, data_, artefacts_;
  std::vector<pid_t> programs_;
  std::vector<fs::path> outputs_;
};

// The page reaches the paper engine the program started, with the token; localStorage
// survives a restart; closing the window (the page's window.close()) and TERM both end the
// program and send the engines TERM, and they end.
TEST_F(WindowE2E, PageReachesItsEngineAndKeepsItsStorageAcrossRestarts) {
  fs::path shot = artefacts_ / "window_test_page.png";
  fs::remove(shot);
  pid_t first = launch({test_page(), "QUILLMOOR_DEV_SNAPSHOT=" + shot.string()});
  auto report = reports_.next(90s);
  ASSERT_TRUE(report) << output(0);
  SCOPED_TRACE(report->dump(2));
  EXPECT_EQ((*report)["bridge"], true);
  EXPECT_EQ((*report)["frozen"], true);
  EXPECT_EQ((*report)["titlebar_h"], "0px");
  EXPECT_EQ((*report)["inline_script_blocked"], true);
  EXPECT_EQ((*report)["unlisten_is_function"], true);
  EXPECT_EQ((*report)["navigation_refused"], true);
  EXPECT_EQ((*report)["unknown_command"], "unknown command");
  EXPECT_TRUE((*report)["stored_before"].is_null());
  EXPECT_EQ((*report)["token_seen"], api_token());
  EXPECT_EQ((*report)["engine_status"], 200);
  EXPECT_EQ((*report)["engine_wrong_token"], 401);
  EXPECT_TRUE(output_has(0, "snapshot " + shot.string())) << output(0);
  ASSERT_EQ(engines().size(), 1u);

  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_of(first), 0) << output(0);
  EXPECT_TRUE(eventually([&] { return engines().empty(); }, 40s)) << "the paper engine did not end after TERM";
  EXPECT_FALSE(fs::exists(data_ / "runtime_paper.json"));

  pid_t second = launch({test_page("&close=1")});
  report = reports_.next(90s);
  ASSERT_TRUE(report) << output(1);
  EXPECT_EQ((*report)["stored_before"], "1");
  EXPECT_EQ((*report)["engine_status"], 200);
  EXPECT_EQ(exit_of(second, 30s), 0) << "closing the window ends the program\n" << output(1);
  EXPECT_TRUE(eventually([&] { return engines().empty(); }, 40s)) << "the paper engine did not end after the window closed";
}

// The real page in the window configures itself through the bridge (get_endpoints), reaches
// the paper engine with the token and shows the engine's overview; the equity range the
// user picks is kept in localStorage and shown again after a restart. Its picture, once
// connected, is saved as a test artefact.
TEST_F(WindowE2E, TheRealPageReachesItsEngineAndKeepsWhatTheUserChoseAcrossRestarts) {
  fs::path shot = artefacts_ / "window_real_page.png";
  fs::remove(shot);
  auto snapshots = [&](size_t i) {
    std::string text = output(i), line = "snapshot " + shot.string();
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  pid_t first = launch({real_page_probe("1w"), "QUILLMOOR_DEV_SNAPSHOT=" + shot.string()});
  auto report = reports_.next(120s);
  ASSERT_TRUE(report) << output(0);
  SCOPED_TRACE(report->dump(2));
  EXPECT_EQ((*report)["bridge"], "object");
  EXPECT_EQ((*report)["connected"], true);
  EXPECT_EQ((*report)["token_seen"], api_token());
  auto port = read_runtime_port(data_, Mode::paper);
  ASSERT_TRUE(port);
  EXPECT_EQ((*report)["sim_port"], *port);
  EXPECT_EQ((*report)["status"]["mode"], "paper");
  EXPECT_EQ((*report)["status"]["ready"], true);
  EXPECT_EQ((*report)["app_shown"], true);
  EXPECT_EQ((*report)["gate_shown"], false);
  EXPECT_EQ((*report)["title"], "Overview");
  EXPECT_TRUE((*report)["stored_range"].is_null());
  EXPECT_EQ((*report)["active_range"], "All");
  EXPECT_EQ((*report)["saved_range"], "\"1w\"");
  // The first paint's picture, then the connected page's.
  EXPECT_TRUE(eventually([&] { return snapshots(0) >= 2; }, 20s)) << output(0);
  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_of(first), 0) << output(0);
  EXPECT_TRUE(eventually([&] { return engines().empty(); }, 40s))
      << "the paper engine did not end after TERM";

  pid_t second = launch({real_page_probe("")});
  report = reports_.next(120s);
  ASSERT_TRUE(report) << output(1);
  SCOPED_TRACE(report->dump(2));
  EXPECT_EQ((*report)["stored_range"], "\"1w\"");
  EXPECT_EQ((*report)["page_range"], "1w");
  EXPECT_EQ((*report)["active_range"], "1W");
  EXPECT_EQ((*report)["connected"], true);
  EXPECT_EQ((*report)["token_seen"], api_token());
  ::kill(second, SIGTERM);
  EXPECT_EQ(exit_of(second), 0) << output(1);
  EXPECT_TRUE(eventually([&] { return engines().empty(); }, 40s))
      << "the paper engine did not end after TERM";
}

// An engine that ends on its own (killed) is not left as "offline" for ever: the page asks
// the program, offers Start with the engine's log, and Start brings a new engine it reaches.
TEST_F(WindowE2E, AKilledEngineIsOfferedForStartAndStarts) {
  fs::path shot = artefacts_ / "window_engine_stopped.png";
  fs::remove(shot);
  pid_t program = launch({probe(CRASH_PROBE), "QUILLMOOR_DEV_SNAPSHOT=" + shot.string()});
  auto first = reports_.next(120s);
  ASSERT_TRUE(first) << output(0);
  ASSERT_EQ((*first)["connected"], true) << first->dump();
  std::vector<pid_t> killed = engines();
  ASSERT_EQ(killed.size(), 1u);
  ::kill(killed[0], SIGKILL);

  auto offered = reports_.next(90s);
  ASSERT_TRUE(offered) << output(0);
  SCOPED_TRACE(offered->dump(2));
  EXPECT_EQ((*offered)["badge"], "The simulation bot stopped unexpectedly.");
  EXPECT_EQ((*offered)["log"], "Its log: " + (data_ / "quillmoor_paper.log").string());
  EXPECT_EQ((*offered)["button"], "Start the simulation bot");
  EXPECT_NE((*offered)["note"].get<std::string>().find("stopped unexpectedly"), std::string::npos);
  EXPECT_EQ((*offered)["banner_shown"], false);
  EXPECT_TRUE(output_has(0, "snapshot " + shot.string())) << output(0);

  auto started = reports_.next(120s);
  ASSERT_TRUE(started) << output(0);
  SCOPED_TRACE(started->dump(2));
  EXPECT_EQ((*started)["connected"], true);
  EXPECT_EQ((*started)["badge"].get<std::string>().find("stopped"), std::string::npos);
  EXPECT_EQ((*started)["button"], "Stop the simulation bot");
  auto port = read_runtime_port(data_, Mode::paper);
  ASSERT_TRUE(port);
  EXPECT_EQ((*started)["port"], *port);
  std::vector<pid_t> now = engines();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], killed[0]);
  ::kill(program, SIGTERM);
  EXPECT_EQ(exit_of(program), 0) << output(0);
}

// The saved server's own certificate (made by the installer, server/server_cert.pem) is
// trusted for the host of the server's https address alone: the page reaches that server
// under that name, and the same server under another name is refused.
TEST_F(WindowE2E, TheServersCertificateIsTrustedForItsHostAlone) {
  fs::path cert = root_ / "server.pem", key = root_ / "server.key";
  run_and_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                   "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key.string(),
                   "-out", cert.string()});
  ASSERT_TRUE(fs::exists(cert) && fs::exists(key));
  httplib::SSLServer server(cert.c_str(), key.c_str());
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_content("pong", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  struct Stop {
    httplib::SSLServer& server;
    std::thread& thread;
    ~Stop() {
      server.stop();
      thread.join();
    }
  } stop{server, serving};

  fs::create_directories(server_dir(data_));
  fs::copy_file(cert, server_cert_path(data_));
  ServerInfo record;
  record.host = "localhost";
  record.url = "https://localhost:" + std::to_string(port);
  record.token = "t";
  ASSERT_EQ(write_server_info(data_, record), std::nullopt);

  std::string script = TLS_PROBE;
  for (size_t at; (at = script.find("TLS_PORT")) != std::string::npos;)
    script.replace(at, 8, std::to_string(port));
  pid_t program = launch({probe(script)});
  auto report = reports_.next(60s);
  ASSERT_TRUE(report) << output(0);
  EXPECT_EQ((*report)["trusted_host"], 200) << report->dump();
  EXPECT_EQ((*report)["other_host"], "refused") << report->dump();
  ::kill(program, SIGTERM);
  EXPECT_EQ(exit_of(program), 0) << output(0);
}

// A second launch in the same session hands over: the running window is shown again, the
// new copy ends, and one program with one window runs; the window has its size and asks
// the window manager for its minimum size.
// The program's own first page is shown; its picture is saved as a test artefact.
TEST_F(WindowE2E, SecondLaunchShowsTheRunningWindowAndEnds) {
  fs::path shot = artefacts_ / "window_index.png";
  fs::remove(shot);
  pid_t first = launch({"QUILLMOOR_DEV_SNAPSHOT=" + shot.string()});
  ASSERT_TRUE(output_has(0, "snapshot " + shot.string(), 60s)) << output(0);
  pid_t second = launch({});
  EXPECT_EQ(exit_of(second), 0) << output(1);
  EXPECT_TRUE(output_has(0, "presented", 10s)) << output(0);
  EXPECT_EQ(output(0).find("painted"), output(0).rfind("painted")) << "one window, painted once";
  XWindow w = x_window();
  EXPECT_EQ(w.count, 1);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 860);
  EXPECT_EQ(w.min_width, 980);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_EQ(exit_of(first, 1s), -1) << "the first copy runs on";
  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_of(first), 0) << output(0);
}

// Without a session bus the lock on the data folder still keeps one copy: the second says
// so on its standard error and in a small window, and ends. (Run without dbus-run-session: no bus address, and a PATH
// without dbus-launch, so none is started on the side.)
TEST_F(WindowE2E, WithoutASessionBusTheDataFolderLockKeepsOneCopy) {
  fs::path tools = root_ / "path";
  fs::create_directories(tools);
  for (const char* tool : {"ps", "kill", "sh"})
    for (const char* dir : {"/usr/bin", "/bin"})
      if (fs::exists(fs::path(dir) / tool) && !fs::exists(tools / tool)) fs::create_symlink(fs::path(dir) / tool, tools / tool);
  std::vector<std::string> no_bus{"PATH=" + tools.string(), test_page()};
  std::vector<std::string> unset{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
  pid_t first = launch(no_bus, unset);
  ASSERT_TRUE(output_has(0, "painted", 60s)) << output(0);
  pid_t second = launch(no_bus, unset);
  EXPECT_TRUE(output_has(1, "Quillmoor is already running for the data folder " + data_.string(), 30s)) << output(1);
  // A copy started from a menu says so in a small window too, until it is closed (TERM
  // closes it as its button does).
  EXPECT_TRUE(eventually([] { return x_window().count == 2; }, 30s)) << "the message window shows";
  EXPECT_EQ(exit_of(second, 500ms), -1) << "the message stays until closed";
  ::kill(second, SIGTERM);
  EXPECT_EQ(exit_of(second), 1) << output(1);
  EXPECT_EQ(x_window().count, 1);
  EXPECT_EQ(exit_of(first, 1s), -1) << "the first copy runs on";
  ::kill(first, SIGTERM);
  EXPECT_EQ(exit_of(first), 0) << output(0);
}

// The process of WebKit that shows the page (a descendant of `program`), or -1.
pid_t web_process_of(pid_t program) {
  for (pid_t pid : qm::testing::with_descendants({program}))
    if (qm::testing::process_name(pid).rfind("WebKitWebProces", 0) == 0) return pid;
  return -1;
}

// When WebKit's page process dies, the window shows its page again.
TEST_F(WindowE2E, ACrashedPageProcessShowsThePageAgain) {
  pid_t program = launch({test_page("&tries=1")});
  ASSERT_TRUE(reports_.next(60s)) << output(0);
  pid_t web = web_process_of(program);
  ASSERT_GT(web, 0);
  ::kill(web, SIGKILL);
  auto again = reports_.next(60s);
  ASSERT_TRUE(again) << output(0);
  EXPECT_EQ((*again)["stored_before"], "1");
  ::kill(program, SIGTERM);
  EXPECT_EQ(exit_of(program), 0) << output(0);
}

// A page of another origin shown in the window (possible only in a developer build) finds
// no bridge, and a message forged onto the program's channel runs nothing: the paper
// engine it tries to stop runs on.
TEST_F(WindowE2E, AMessageFromAnotherOriginRunsNothing) {
  pid_t program =
      launch({"QUILLMOOR_DEV_START=http://127.0.0.1:" + std::to_string(reports_.port()) + "/forge.html"});
  ASSERT_TRUE(eventually([&] { return fs::exists(data_ / "runtime_paper.json"); }, 60s)) << output(0);
  auto report = reports_.next(30s);
  ASSERT_TRUE(report) << output(0);
  EXPECT_EQ((*report)["bridge"], "undefined");
  EXPECT_EQ((*report)["reply"], R"({"ok":false,"error":"commands are only taken from Quillmoor's own pages"})");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(engines().size(), 1u) << "the paper engine still runs";
  EXPECT_TRUE(fs::exists(data_ / "runtime_paper.json"));
  ::kill(program, SIGTERM);
  EXPECT_EQ(exit_of(program), 0) << output(0);
}

}  // namespace
}  // namespace qm::desktop
