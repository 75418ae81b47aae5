// quillmoor-data: the developer command line of the candle store.
#include <iostream>

#include "common/clock.h"
#include "engine/tools/data/data_tool.h"
#include "engine/tools/data/exchange_client.h"

int main(int argc, char** argv) {
  qm::DataToolEnv env{std::cout, std::cerr, qm::SystemClock::instance(),
                      qm::make_public_exchange_client, {}};
  return qm::run_data_tool(argc, argv, env);
}
