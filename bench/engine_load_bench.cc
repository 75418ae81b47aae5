// The engine program under load (make bench; never part of make test): a paper bot on 10
// pairs x 2,000 stored 4h candles with an open position on every pair, started with
// --no-fetch.
//   LaunchToRuntimeFile  time from launching the program to runtime_paper.json
//                        (goal < 30 ms; the median and the slowest of the runs are shown too)
//   ReadRoutesUnderLoad  wrk with 64 connections against GET /status and GET /positions of
//                        the engine while its passes run (a new closed candle per pair and
//                        POST /tick-now every half second), and against the same routes of
//                        minimal_httpd, the smallest server of the same HTTP library with
//                        fixed bodies of the engine's answer sizes behind the same bearer
//                        check. Runs alternate between the two servers; medians are shown.
//                        Goals: engine / minimal >= 0.85 for each route, p99 < 5 ms, no
//                        error answers, memory flat, idle < 40 MB.
// Needs `wrk` on the path for the load; the engine and minimal_httpd are the ones beside
// this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/program_dir.h"
#include "common/testing/temp_dir.h"
#include "common/text/json.h"
#include "engine/core/candle_store.h"
#include "engine/core/market.h"
#include "engine/core/records.h"
#include "engine/core/settings/presets.h"
#include "engine/core/settings/record.h"
#include "engine/core/synthetic.h"
#include "engine/service/testing/state_file.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int STORED = 2000;   // candles per pair at start
constexpr int LATER = 200;     // closed candles per pair added while the load runs
constexpr int ROUNDS = 3;      // runs of each server and route
constexpr int RUN_SECONDS = 5;
constexpr int CONNECTIONS = 64;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double median(std::vector<double> xs) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

// A data folder with the stored candles, a saved bot holding a long position on every
// pair, and the candles still to come.
struct Market {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = dir.path() / "data";
  std::vector<Candles> later;

  Market() {
    fs::create_directories(home);
    fs::create_directories(data);
    CandleStore store(data);
    Json pairs = Json::array();
    Json last_t = Json::object();
    Json positions = Json::array();
    for (size_t k = 0; k < PAIRS.size(); ++k) {
      const std::string pair(PAIRS[k]);
      SyntheticOptions o;
      o.tf_min = 240;
      o.n = STORED + LATER;
      o.seed = static_cast<int64_t>(k) + 1;
      Candles all = synthetic(SystemClock::instance(), o);
      store.upsert(pair, 240, Candles(all.begin(), all.begin() + STORED));
      later.emplace_back(all.begin() + STORED, all.end());
      const Candle& last = all[STORED - 1];
      pairs.push_back(pair);
      last_t[pair] = last.t;
      Position p;
      p.id = static_cast<int64_t>(k) + 1;
      p.pair = pair;
      p.qty = 100.0 / last.c;
      p.entry = last.c;
      p.opened_t = last.t;
      p.stop = last.c * 0.5;
      p.high_water = last.c;
      positions.push_back(to_json(p));
    }
    Json fields = settings::load_presets()["trend_rider"]["fields"];
    fields["pairs"] = pairs;
    const Json cfg = settings::merged(fields);
    testing::StateFile state(data / "state_paper.db");
    state.put_snapshot(testing::snapshot_json("paper", cfg, last_t, 9000.0, positions));
  }
  static Market& get() {
    static Market m;
    return m;
  }
};

// A child program, ended with TERM when the object goes.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      for (auto& e : env_copy) putenv(e.data());
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Child() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ended() { return waitpid(pid_, nullptr, WNOHANG) == pid_; }
  // Resident memory in MB.
  double rss_mb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

class Engine {
 public:
  explicit Engine(const Market& m) : data_(m.data) {
    fs::remove(runtime());
    started_ = Clock::now();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{(program_dir() / "quillmoor-engine").string(), "--port", "0", "--data-dir",
                                 m.data.string(), "--no-fetch"},
        std::vector<std::string>{"QUILLMOOR_HOME=" + m.home.string()}, m.data / "console.log");
  }
  fs::path runtime() const { return data_ / "runtime_paper.json"; }
  // Seconds from the launch until the runtime file exists (polled every 0.2 ms); -1 when
  // the program ended or took longer than 60 seconds.
  double wait_ready() {
    while (Clock::now() - started_ < std::chrono::seconds(60)) {
      if (access(runtime().c_str(), F_OK) == 0) {
        double s = std::chrono::duration<double>(Clock::now() - started_).count();
        port_ = Json::parse(read_text(runtime()))["port"].get<int>();
        return s;
      }
      if (child_->ended()) return -1;
      usleep(200);
    }
    return -1;
  }
  int port() const { return port_; }
  double rss_mb() const { return child_->rss_mb(); }

 private:
  fs::path data_;
  std::unique_ptr<Child> child_;
  int port_ = 0;
  Clock::time_point started_;
};

// minimal_httpd with bodies of the given sizes.
class Minimal {
 public:
  Minimal(const fs::path& folder, const std::string& token, size_t status_bytes, size_t positions_bytes) {
    const fs::path out = folder / "minimal.out";
    child_ = std::make_unique<Child>(
        std::vector<std::string>{(program_dir() / "minimal_httpd").string(), token, std::to_string(status_bytes),
                                 std::to_string(positions_bytes)},
        std::vector<std::string>{}, out);
    for (int i = 0; i < 5000 && port_ == 0 && !child_->ended(); ++i) {
      std::smatch g;
      const std::string text = read_text(out);
      if (std::regex_search(text, g, std::regex(R"(port (\d+)\n)"))) port_ = std::stoi(g[1]);
      else usleep(1000);
    }
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

std::string token() {
  std::string t = read_text(Market::get().home / "api_token");
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

void LaunchToRuntimeFile(benchmark::State& state) {
  Market& m = Market::get();
  std::vector<double> ms;
  for (auto _ : state) {
    Engine e(m);
    double s = e.wait_ready();
    if (s < 0) {
      state.SkipWithError("the engine did not start");
      break;
    }
    ms.push_back(s * 1000.0);
    state.SetIterationTime(s);
  }
  state.counters["median_ms"] = median(ms);
  state.counters["slowest_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["goal_ms"] = 30;
}
BENCHMARK(LaunchToRuntimeFile)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// One wrk run against a route.
struct Load {
  double per_s = 0;
  double p99_ms = 0;
  double errors = 0;  // non-2xx answers and socket errors
};

Load wrk(int port, const std::string& path, const std::string& tok) {
  const std::string cmdline = "wrk -t4 -c" + std::to_string(CONNECTIONS) + " -d" + std::to_string(RUN_SECONDS) +
                              "s --latency -H 'Authorization: Bearer " + tok + "' http://127.0.0.1:" +
                              std::to_string(port) + path + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(cmdline.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  Load l;
  std::smatch g;
  if (std::regex_search(out, g, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.per_s = std::stod(g[1]);
  if (std::regex_search(out, g, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
    l.p99_ms = std::stod(g[1]) * (g[2] == "us" ? 0.001 : g[2] == "s" ? 1000.0 : 1.0);
  if (std::regex_search(out, g, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) l.errors += std::stod(g[1]);
  if (std::regex_search(out, g, std::regex(R"(Socket errors:[^\n]*)"))) l.errors += 1;
  return l;
}

void ReadRoutesUnderLoad(benchmark::State& state) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    state.SkipWithError("wrk is not installed (apt-get install wrk)");
    return;
  }
  Market& m = Market::get();
  for (auto _ : state) {
    Engine e(m);
    if (e.wait_ready() < 0) {
      state.SkipWithError("the engine did not start");
      break;
    }
    const std::string tok = token();
    httplib::Client http("127.0.0.1", e.port());
    httplib::Headers auth{{"Authorization", "Bearer " + tok}};
    // Idle: after the first pass, with nothing asked.
    for (int i = 0; i < 500; ++i) {
      auto r = http.Get("/status", auth);
      if (r && Json::parse(r->body).value("ticks", 0) >= 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idle = e.rss_mb();
    auto status = http.Get("/status", auth);
    auto positions = http.Get("/positions", auth);
    if (!status || !positions || status->status != 200 || positions->status != 200) {
      state.SkipWithError("the engine did not answer");
      break;
    }
    Minimal minimal(m.dir.path(), tok, status->body.size(), positions->body.size());
    if (minimal.port() == 0) {
      state.SkipWithError("minimal_httpd did not start");
      break;
    }

    // Passes: a new closed candle per pair, then a pass at once, every half second.
    std::atomic<bool> done{false};
    std::thread passes([&] {
      CandleStore store(m.data);
      httplib::Client cmd("127.0.0.1", e.port());
      for (int k = 0; k < LATER && !done; ++k) {
        for (size_t p = 0; p < PAIRS.size(); ++p) store.upsert(std::string(PAIRS[p]), 240, {m.later[p][k]});
        cmd.Post("/tick-now", auth, "", "application/json");
        for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    struct Runs {
      std::vector<double> engine, minimal, p99, minimal_p99;
      double errors = 0, minimal_errors = 0;
    } runs[2];
    const char* paths[2] = {"/status", "/positions"};
    for (int round = 0; round < ROUNDS; ++round) {
      for (int r = 0; r < 2; ++r) {
        Load a = wrk(minimal.port(), paths[r], tok);
        Load b = wrk(e.port(), paths[r], tok);
        runs[r].minimal.push_back(a.per_s);
        runs[r].minimal_p99.push_back(a.p99_ms);
        runs[r].engine.push_back(b.per_s);
        runs[r].p99.push_back(b.p99_ms);
        runs[r].errors += b.errors;
        runs[r].minimal_errors += a.errors;
      }
    }
    done = true;
    passes.join();
    const double after = e.rss_mb();
    auto last = http.Get("/status", auth);
    Json s = last ? Json::parse(last->body) : Json::object();

    const char* names[2] = {"status", "positions"};
    for (int r = 0; r < 2; ++r) {
      const std::string n = names[r];
      const double engine = median(runs[r].engine);
      const double yardstick = median(runs[r].minimal);
      state.counters[n + "_per_s"] = engine;
      state.counters[n + "_minimal_per_s"] = yardstick;
      state.counters[n + "_ratio"] = yardstick > 0 ? engine / yardstick : 0;
      state.counters[n + "_p99_ms"] = median(runs[r].p99);
      state.counters[n + "_minimal_p99_ms"] = median(runs[r].minimal_p99);
      state.counters[n + "_errors"] = runs[r].errors;
      state.counters[n + "_minimal_errors"] = runs[r].minimal_errors;
    }
    state.counters["bytes_status"] = static_cast<double>(status->body.size());
    state.counters["bytes_positions"] = static_cast<double>(positions->body.size());
    state.counters["rss_idle_MB"] = idle;
    state.counters["rss_after_MB"] = after;
    state.counters["bars_stepped"] = s.value("bars_stepped", 0);
    state.SetIterationTime(ROUNDS * 4 * RUN_SECONDS);
  }
}
BENCHMARK(ReadRoutesUnderLoad)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
