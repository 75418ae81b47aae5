// Engine: the DCA ladder (first buys, follow-up buys, arming a cycle) and the booking of its
// follow-up fills. The ladder is not built yet: an engine set to "dca" refuses to step rather
// than trade nothing silently.
#include <stdexcept>

#include "engine/core/engine.h"

namespace qm {

void Engine::dca_step(std::string_view, int64_t, const SignalSource&, double) {
  throw std::logic_error("the DCA ladder is not available yet");
}

void Engine::dca_arm(Position&) { throw std::logic_error("the DCA ladder is not available yet"); }

void Engine::arm_next_safety(Position&) {
  throw std::logic_error("the DCA ladder is not available yet");
}

double Engine::dca_cover() const { throw std::logic_error("the DCA ladder is not available yet"); }

void Engine::on_dca_safety_fill(const PendingOrder&, double, bool, int64_t) {
  throw std::logic_error("the DCA ladder is not available yet");
}

}  // namespace qm
