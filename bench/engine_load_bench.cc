// The engine program under load (make bench; never part of make test): a paper bot on 10
// pairs x 2,000 stored 4h candles, started with --no-fetch.
//   LaunchToRuntimeFile  time from launching the program to runtime_paper.json (goal < 300 ms)
//   StatusUnderLoad      wrk against GET /status, 16 connections for 10 seconds, while the
//                        bot's passes run (a new closed candle per pair and POST /tick-now
//                        every half second): answers per second, p99 latency, error answers,
//                        resident memory idle and after the load (goals: >= 20,000/s, p99
//                        < 5 ms, no errors, memory flat, idle < 40 MB).
// Needs `wrk` on the path for the load; the engine is the one beside this program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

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

#include "engine/core/candle_store.h"
#include "common/clock.h"
#include "engine/core/market.h"
#include "common/program_dir.h"
#include "engine/core/synthetic.h"
#include "common/testing/temp_dir.h"
#include "common/text/json.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int STORED = 2000;  // candles per pair at start
constexpr int LATER = 40;     // closed candles per pair added while the load runs

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A data folder with the stored candles, and the candles still to come.
struct Market {
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = dir.path() / "data";
  std::vector<Candles> later;

  Market() {
    fs::create_directories(home);
    fs::create_directories(data);
    CandleStore store(data);
    for (size_t k = 0; k < PAIRS.size(); ++k) {
      SyntheticOptions o;
      o.tf_min = 240;
      o.n = STORED + LATER;
      o.seed = static_cast<int64_t>(k) + 1;
      Candles all = synthetic(SystemClock::instance(), o);
      store.upsert(std::string(PAIRS[k]), 240, Candles(all.begin(), all.begin() + STORED));
      later.emplace_back(all.begin() + STORED, all.end());
    }
  }
  static Market& get() {
    static Market m;
    return m;
  }
};

class Engine {
 public:
  explicit Engine(const Market& m) : data_(m.data) {
    fs::remove(runtime());
    std::string pairs;
    for (auto p : PAIRS) pairs += (pairs.empty() ? "" : ",") + std::string(p);
    std::vector<std::string> args = {(program_dir() / "quillmoor-engine").string(), "--port", "0", "--data-dir",
                                     m.data.string(), "--no-fetch", "--preset", "trend_rider", "--pairs", pairs};
    std::string home = "QUILLMOOR_HOME=" + m.home.string();
    std::string log = (m.data / "console.log").string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      putenv(home.data());
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Engine() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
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
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return -1;
      usleep(200);
    }
    return -1;
  }
  int port() const { return port_; }
  // Resident memory in MB.
  double rss_mb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  fs::path data_;
  pid_t pid_ = -1;
  int port_ = 0;
  Clock::time_point started_;
};

std::string token() {
  std::string t = read_text(Market::get().home / "api_token");
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

void LaunchToRuntimeFile(benchmark::State& state) {
  Market& m = Market::get();
  for (auto _ : state) {
    Engine e(m);
    double s = e.wait_ready();
    if (s < 0) {
      state.SkipWithError("the engine did not start");
      break;
    }
    state.SetIterationTime(s);
  }
}
BENCHMARK(LaunchToRuntimeFile)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void StatusUnderLoad(benchmark::State& state) {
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
    const std::string cmdline = "wrk -t4 -c16 -d10s --latency -H 'Authorization: Bearer " + tok +
                                "' http://127.0.0.1:" + std::to_string(e.port()) + "/status 2>&1";
    std::string out;
    if (FILE* pipe = popen(cmdline.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
      pclose(pipe);
    }
    done = true;
    passes.join();
    const double after = e.rss_mb();
    auto status = http.Get("/status", auth);
    Json s = status ? Json::parse(status->body) : Json::object();

    std::smatch g;
    double rps = std::regex_search(out, g, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ? std::stod(g[1]) : 0;
    double p99 = 0;
    if (std::regex_search(out, g, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))")))
      p99 = std::stod(g[1]) * (g[2] == "us" ? 0.001 : g[2] == "s" ? 1000.0 : 1.0);
    double errors = std::regex_search(out, g, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")) ? std::stod(g[1]) : 0;
    double socket_errors = std::regex_search(out, g, std::regex(R"(Socket errors:[^\n]*)")) ? 1 : 0;
    state.counters["answers_per_s"] = rps;
    state.counters["p99_ms"] = p99;
    state.counters["error_answers"] = errors;
    state.counters["socket_errors"] = socket_errors;
    state.counters["rss_idle_MB"] = idle;
    state.counters["rss_after_MB"] = after;
    state.counters["bars_stepped"] = s.value("bars_stepped", 0);
    state.SetIterationTime(10);
    std::fputs(out.c_str(), stderr);
  }
}
BENCHMARK(StatusUnderLoad)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
