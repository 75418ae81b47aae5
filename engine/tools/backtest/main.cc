// quillmoor-backtest: the developer command line that backtests presets.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "common/clock.h"
#include "engine/tools/backtest/backtest_tool.h"

int main(int argc, char** argv) {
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
