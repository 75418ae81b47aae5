// Download throughput of the updater's client against a local server: a 64 MiB package
// over plain http (loopback) and over https with a test certificate, written to disk with
// the progress reporter attached, as an install does.
#include <benchmark/benchmark.h>

#include "desktop/core/update_fetch.h"
#include "desktop/core/update_progress.h"
#include "tests/support/update_fixture.h"

namespace {

using namespace qm::desktop;
using namespace qm::desktop::testing;

constexpr size_t PACKAGE_BYTES = 64u << 20;

void download(benchmark::State& state, bool https) {
  TempDir dir;
  std::unique_ptr<UpdateServer> server;
  FetchOptions options;
  if (https) {
    make_certificate(dir.path(), "bench");
    server = std::make_unique<UpdateServer>((dir.path() / "bench.pem").string(), (dir.path() / "bench.key").string());
    options.ca_file = (dir.path() / "bench.pem").string();
  } else {
    server = std::make_unique<UpdateServer>();
    options.allow_loopback_http = true;
  }
  server->set("/q.tar.gz", {std::string(PACKAGE_BYTES, 'q'), true, "", 1 << 16});
  int round = 0;
  for (auto _ : state) {
    fs::path file = dir.path() / ("p" + std::to_string(round++));
    std::optional<ProgressReporter> progress;
    fetch_file(server->url("/q.tar.gz"), file, PACKAGE_BYTES, options,
               [&](std::optional<uint64_t> n) { progress.emplace([](const qm::Json&) {}, n); },
               [&](uint64_t n) { progress->chunk(n); });
    fs::remove(file);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * PACKAGE_BYTES));
}

void BM_UpdateDownloadHttp(benchmark::State& state) { download(state, false); }
void BM_UpdateDownloadHttps(benchmark::State& state) { download(state, true); }
BENCHMARK(BM_UpdateDownloadHttp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdateDownloadHttps)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
