// get_endpoints, the command the page calls once a second while it waits for an engine:
// its cost with both engines idle, and while a launch holds the engines lock (the launch's
// leftover sweep may hold it for the whole stop grace).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/commands/engine_commands.h"
#include "desktop/core/process.h"

namespace fs = std::filesystem;
using namespace qm::desktop;

namespace {

// A HOME and data folder with a token, a saved key and a runtime file, as a running desktop has.
struct Folders {
  Folders() {
    char tmpl[] = "/tmp/qm-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home" / ".quillmoor");
    fs::create_directories(root / "data");
    std::ofstream(root / "home" / ".quillmoor" / "api_token") << std::string(43, 'a') << "\n";
    std::ofstream(root / "home" / ".quillmoor" / "credentials.json") << "{}";
    std::ofstream(root / "data" / "runtime_paper.json") << R"({"port": 8798})";
    ::setenv("HOME", (root / "home").c_str(), 1);
  }
  ~Folders() { fs::remove_all(root); }
  fs::path root;
};

void run_endpoints(benchmark::State& bench, bool lock_held) {
  Folders folders;
  AppState state(folders.root / "data", folders.root);
  // A running child in the paper slot, so that each call asks it whether it still runs.
  auto child = std::make_shared<EngineChild>(spawn_child({.argv = {"sleep", "600"}}));
  state.engines.lock()->put(qm::Mode::paper, child);
  std::optional<Engines::Guard> held;
  if (lock_held) held.emplace(state.engines.lock());  // as a launch in progress holds it
  for (auto _ : bench) benchmark::DoNotOptimize(get_endpoints(state));
  held.reset();
  child->kill_and_reap();
}

void BM_GetEndpoints(benchmark::State& bench) { run_endpoints(bench, false); }
void BM_GetEndpointsWhileLaunchHoldsLock(benchmark::State& bench) { run_endpoints(bench, true); }

}  // namespace

BENCHMARK(BM_GetEndpoints)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetEndpointsWhileLaunchHoldsLock)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
