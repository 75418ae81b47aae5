// quillmoor-backtest: the developer command line that backtests presets.
#include <iostream>

#include "common/clock.h"
#include "engine/tools/backtest/backtest_tool.h"

int main(int argc, char** argv) {
  qm::BacktestToolEnv env{std::cout, std::cerr, qm::SystemClock::instance(), std::nullopt};
  return qm::run_backtest_tool(argc, argv, env);
}
