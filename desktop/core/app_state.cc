// The engine slots.
#include "desktop/core/app_state.h"

namespace qm::desktop {

// Hands the two child handles in and out, holding pointers_ just for the pointer work so that
// Engines::peek needn't wait for a launch or stop.
ChildPtr EngineSlots::get(Mode mode) const {
  std::lock_guard lock(pointers_);
  return mode == Mode::paper ? paper_ : live_;
}

void EngineSlots::put(Mode mode, ChildPtr child) {
  std::lock_guard lock(pointers_);
  (mode == Mode::paper ? paper_ : live_) = std::move(child);
}

ChildPtr EngineSlots::take(Mode mode) {
  std::lock_guard lock(pointers_);
  ChildPtr out;
  std::swap(out, mode == Mode::paper ? paper_ : live_);
  return out;
}

}  // namespace qm::desktop
