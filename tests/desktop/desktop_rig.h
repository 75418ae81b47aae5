// Test rig for the desktop program's headless tests: a temporary HOME, data folder and
// resource folder, the test exchange on 127.0.0.1 as the engines' exchange, short timings,
// fake engine scripts, and a tear-down that ends every process this test started.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/commands/dispatch.h"
#include "desktop/core/engines.h"
#include "desktop/core/process.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "tests/support/build_dir.h"

namespace qm::desktop::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Whether a process with this id exists (a zombie counts until it is reaped).
inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Waits up to `limit` for a condition; answers whether it held.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The exit of one of this test's own children: its code, 128 + signal, or -1 when it still
// runs after `limit`.
inline int exit_of(pid_t pid, std::chrono::milliseconds limit = 20s) {
  int st = 0, code = -1;
  eventually(
      [&] {
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
      },
      limit);
  return code;
}

// Fake engine script parts: read the options the desktop passes, publish a port, wait.
inline const std::string FAKE_OPTIONS =
    "while [ $# -gt 0 ]; do case \"$1\" in --data-dir) dir=$2;; --mode) mode=$2;; esac; shift; done\n";
inline const std::string FAKE_PUBLISH = "printf '{\"port\": 4242}' > \"$dir/runtime_$mode.json\"\n";
inline const std::string FAKE_WAIT = "while :; do sleep 0.05; done\n";

class DesktopRig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-desktop-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    data_ = root_ / "data" / "Quillmoor";
    fake_ = root_ / "fake";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("QUILLMOOR_HOME");
    ::setenv("QUILLMOOR_KRAKEN_URL", server_.url().c_str(), 1);
    state_ = make_state(engine_dir());
  }

  void TearDown() override {
    for (Mode mode : MODES)
      if (ChildPtr c = state_->engines.lock()->take(mode)) c->kill_and_reap();
    // Everything whose command line names this test's folder, engines and fakes alike.
    if (auto listing = run_and_capture({"ps", "-axww", "-o", "pid=,command="})) {
      std::istringstream in(*listing);
      std::string line;
      while (std::getline(in, line))
        if (line.find(root_.string()) != std::string::npos && line.find("ps -axww") == std::string::npos)
          ::kill(std::stoi(line), SIGKILL);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(root_);
  }

  static fs::path engine_dir() { return qm::testing::bin_dir(); }

  std::unique_ptr<AppState> make_state(const fs::path& resources) {
    auto s = std::make_unique<AppState>(data_, resources);
    s->timings = Timings{.stop_grace = 10s, .stop_poll = 20ms, .ready_timeout = 60s, .ready_poll = 20ms};
    return s;
  }

  // Makes quillmoor-engine in the fake resource folder a shell script with this body and
  // points the state at it.
  void use_fake_engine(const std::string& body, const std::string& shell = "/bin/sh") {
    fs::create_directories(fake_);
    write_text(fake_ / ENGINE_PROGRAM, "#!" + shell + "\n" + body + "\n");
    fs::permissions(fake_ / ENGINE_PROGRAM, fs::perms(0755));
    Timings t = state_->timings;
    state_ = make_state(fake_);
    state_->timings = t;
  }

  // Starts a process that looks like an engine of `data_dir` and `mode` to `ps` (a fake
  // engine script that waits, outside every slot), as an earlier run would have left it.
  pid_t start_leftover(const fs::path& data_dir, const std::string& mode, const std::string& body = "") {
    fs::create_directories(fake_);
    const fs::path script = fake_ / ("left" + std::to_string(++leftovers_)) / ENGINE_PROGRAM;
    write_text(script, "#!/bin/sh\n" + body + "\nwhile :; do sleep 0.05; done\n");
    fs::permissions(script, fs::perms(0755));
    pid_t pid = spawn_child({.argv = {script.string(), "--mode", mode, "--port", "0", "--data-dir", data_dir.string(),
                                      "--log-file", (data_dir / "x.log").string()},
                             .env = std::nullopt,
                             .null_output = true});
    EXPECT_TRUE(eventually([&] { return is_engine_process(pid); }));
    return pid;
  }

  CommandOutcome run(const std::string& name, Json args = Json::object()) {
    return dispatch_command(*state_, name, args);
  }

  void accept_terms() { ASSERT_TRUE(run("record_legal_acceptance").ok); }
  void save_key() { write_text(home_ / ".quillmoor" / "credentials.json", "{}"); }
  void save_server(const std::string& host = "root@srv-1") {
    write_text(data_ / "server" / "server.json",
               R"({"host":")" + host + R"(","url":"https://srv","token":"t","version":"1","installed_at":1,"https_ok":true})");
  }

  // The engine's token as the settings folder holds it, without surrounding white space.
  std::string token() {
    std::string t = read_text(home_ / ".quillmoor" / "api_token");
    t.erase(t.find_last_not_of(" \t\r\n") + 1);
    return t;
  }

  pid_t slot_pid(Mode mode) {
    ChildPtr c = state_->engines.peek(mode);
    return c ? c->pid() : -1;
  }

  fs::path root_, home_, data_, fake_;
  int leftovers_ = 0;
  test_exchange::TestExchange exchange_;
  test_exchange::TestExchangeServer server_{exchange_};
  std::unique_ptr<AppState> state_;
};

}  // namespace qm::desktop::testing
