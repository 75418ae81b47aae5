// quillmoor-crash-runner: runs the crash drill's paper bot (or with --live the live drill's
// bot on the test exchange) in a data folder until its last candle is stepped, reporting
// the state file's row counts after every pass on standard output. Tests kill it at random
// moments and check the file it leaves.
#include <unistd.h>

#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>

#include "common/cli.h"
#include "common/log.h"
#include "engine/tools/crash_runner/crash_runner.h"
#include "engine/tools/crash_runner/live_crash.h"

int main(int argc, char** argv) {
  CLI::App app{"Quillmoor crash drill", "quillmoor-crash-runner"};
  std::string dir;
  uint64_t seed = 1;
  int step_max = 6;
  bool fill = false, settle = false;
  qm::crash::Exchange live;
  app.add_option("--data-dir", dir, "folder of candles.db and state_paper.db")->required();
  app.add_option("--seed", seed, "seed of the pass lengths")->check(qm::cli::whole(0, INT64_MAX));
  app.add_option("--step-max", step_max, "most candles one pass steps")->check(qm::cli::whole(1, 100));
  app.add_flag("--fill", fill, "write the drill's candles first");
  app.add_option("--live", live.url, "run the live drill's bot on the test exchange at this address");
  app.add_option("--key", live.key, "API key on the test exchange");
  app.add_option("--secret", live.secret, "API secret on the test exchange");
  app.add_flag("--settle", settle, "live: three passes that step no candle, then exit");
  qm::cli::add_version(app);
  if (auto status = qm::cli::parse(app, argc, argv, std::cout, std::cerr)) return *status;
  qm::set_log_sink([](const qm::LogRecord&) {});  // the event lines are in the state file
  try {
    if (!live.url.empty()) {
      if (fill) qm::crash::fill_live_store(dir);
      qm::crash::run_live(dir, live, seed, step_max, STDOUT_FILENO, settle);
      return 0;
    }
    if (fill) qm::crash::fill_store(dir);
    qm::crash::run(dir, seed, step_max, STDOUT_FILENO);
  } catch (const std::exception& e) {
    std::cerr << "crash drill failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
