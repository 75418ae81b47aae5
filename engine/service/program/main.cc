// quillmoor-engine: one paper or live bot and its HTTP interface (see engine_program.h).
#include <string>
#include <vector>

#include "engine/service/program/engine_program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qm::run_engine(args);
}
