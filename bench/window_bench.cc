// The desktop program's window (make bench; never part of make test), in a virtual display
// of its own (Xvfb) with a session bus of its own, a fresh HOME per launch (no website data,
// no engine state) and the engines' exchange on an address where nothing listens.
//   ColdStartToFirstPaint  time from launching `quillmoor` to the page's first paint, as the
//                          program reports it (goal < 1 s)
//   rss_mb                 resident memory of the desktop program itself (not WebKit's web
//                          and network processes) with the page idle 3 s after its paint
//                          (goal < 60 MB); pss_mb counts shared pages by their share,
//                          anon_mb is the program's own (heap and other anonymous) memory,
//                          uss_mb its private pages; web_rss_mb, web_pss_mb and web_uss_mb
//                          the same for WebKit's web and network processes together
// Needs Xvfb and dbus-daemon; the program is the one beside this benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/program_dir.h"
#include "tests/support/process_tree.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  return pid;
}

// Reads one line from `fd`, waiting at most `limit`; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line += c;
    } else if (n == 0) {
      return line;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return line;
}

// One figure of /proc/<pid>/smaps_rollup in MB ("Rss:", "Pss:", "Anonymous:").
double memory_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string word;
  while (in >> word) {
    if (word == key) {
      double kb = 0;
      in >> kb;
      return kb / 1024.0;
    }
  }
  return 0;
}

// USS: the memory only this process holds (its private pages), in MB.
double unique_mb(pid_t pid) {
  return memory_mb(pid, "Private_Clean:") + memory_mb(pid, "Private_Dirty:");
}

// WebKit's helper processes started under `program` (web, network).
std::vector<pid_t> helpers_of(pid_t program) {
  std::vector<pid_t> all = qm::testing::with_descendants({program}), web;
  for (size_t i = 1; i < all.size(); ++i)
    if (qm::testing::process_name(all[i]).rfind("WebKit", 0) == 0) web.push_back(all[i]);
  return web;
}

// One Xvfb and one session bus for the whole run.
struct Display {
  pid_t xvfb = -1, bus = -1;
  std::string display, bus_address;
  Display() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                 {"PATH=/usr/bin:/bin"}, -1);
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    display = ":" + read_line(fds[0], std::chrono::seconds(10));
    ::close(fds[0]);
    int bus_out[2];
    if (::pipe(bus_out) != 0) throw std::runtime_error("pipe");
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {"PATH=/usr/bin:/bin"}, bus_out[1]);
    ::close(bus_out[1]);
    ::fcntl(bus_out[0], F_SETFL, O_NONBLOCK);
    bus_address = read_line(bus_out[0], std::chrono::seconds(10));
    ::close(bus_out[0]);
  }
  ~Display() {
    for (pid_t p : {bus, xvfb})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
  }
};

void ColdStartToFirstPaint(benchmark::State& state) {
  Display display;
  if (display.display == ":" || display.bus_address.empty()) {
    state.SkipWithError("Xvfb or dbus-daemon did not start");
    return;
  }
  double rss_total = 0, rss_max = 0, pss_total = 0, anon_total = 0, uss_total = 0;
  double web_rss_total = 0, web_pss_total = 0, web_uss_total = 0;
  int runs = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/qm-window-bench-XXXXXX";
    fs::path home = ::mkdtemp(tmpl);
    std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "DISPLAY=" + display.display,
                                 "DBUS_SESSION_BUS_ADDRESS=" + display.bus_address,
                                 "QUILLMOOR_KRAKEN_URL=http://127.0.0.1:9", "QUILLMOOR_DEV_REPORT=1"};
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto start = Clock::now();
    pid_t pid = spawn({(qm::program_dir() / "quillmoor").string()}, env, out[1]);
    ::close(out[1]);
    std::string line = read_line(out[0], std::chrono::seconds(30));
    auto painted = Clock::now();
    if (line != "painted") {
      state.SkipWithError(("no first paint: " + line).c_str());
    } else {
      state.SetIterationTime(std::chrono::duration<double>(painted - start).count());
      std::this_thread::sleep_for(std::chrono::seconds(3));
      double rss = memory_mb(pid, "Rss:");
      pss_total += memory_mb(pid, "Pss:");
      anon_total += memory_mb(pid, "Anonymous:");
      uss_total += unique_mb(pid);
      for (pid_t helper : helpers_of(pid)) {
        web_rss_total += memory_mb(helper, "Rss:");
        web_pss_total += memory_mb(helper, "Pss:");
        web_uss_total += unique_mb(helper);
      }
      rss_total += rss;
      rss_max = std::max(rss_max, rss);
      ++runs;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    // The paper engine it started ends on TERM; give it a moment before the folder goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  if (runs) {
    state.counters["rss_mb"] = rss_total / runs;
    state.counters["rss_max_mb"] = rss_max;
    state.counters["pss_mb"] = pss_total / runs;
    state.counters["anon_mb"] = anon_total / runs;
    state.counters["uss_mb"] = uss_total / runs;
    state.counters["web_rss_mb"] = web_rss_total / runs;
    state.counters["web_pss_mb"] = web_pss_total / runs;
    state.counters["web_uss_mb"] = web_uss_total / runs;
  }
}
BENCHMARK(ColdStartToFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
