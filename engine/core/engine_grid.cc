// Engine: the grid ladder (set-up, moving up, halting) and the booking of its fills.
// The ladder is not built yet: an engine set to "grid" refuses to step rather than trade
// nothing silently.
#include <stdexcept>

#include "engine/core/engine.h"

namespace qm {

void Engine::grid_step(std::string_view, int64_t, double) {
  throw std::logic_error("the grid ladder is not available yet");
}

void Engine::on_grid_buy_fill(const PendingOrder&, double, bool, int64_t) {
  throw std::logic_error("the grid ladder is not available yet");
}

void Engine::on_grid_sell_fill(const PendingOrder&, double, bool, int64_t) {
  throw std::logic_error("the grid ladder is not available yet");
}

}  // namespace qm
