// quillmoor-backtest: the developer command line that backtests presets.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <malloc.h>

#include "common/clock.h"
#include "engine/tools/backtest/backtest_tool.h"

int main(int argc, char** argv) {
  // Building the signals allocates and frees the same few working series for every pair.
  // By default glibc hands the top of its heap back to the kernel whenever a few hundred
  // kilobytes there are free, so each pair faults the same pages in again; keeping up to
  // 4 MB free there costs no peak memory (the backtest trims the heap itself before the
  // walk). Setting the trim threshold turns off glibc's sliding mapping threshold, so that
  // one is fixed too: blocks of 1 MB and more get mappings of their own, given back whole.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  qm::BacktestToolEnv env{std::cout, std::cerr, qm::SystemClock::instance(), std::nullopt};
  env.ends_process = true;
  const int status = qm::run_backtest_tool(argc, argv, env);
  // The process ends here without returning from main: everything written is flushed just
  // below and every file the tool opened (the candle store, the --json file) is closed
  // already, so what is left is memory and static tables, which the kernel takes back at
  // once; running their destructors and free() first would only make the exit slower.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
