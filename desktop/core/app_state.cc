// The engine slots.
#include "desktop/core/app_state.h"

namespace qm::desktop {

ChildPtr EngineSlots::get(EngineMode mode) const {
  std::lock_guard lock(pointers_);
  return mode == EngineMode::paper ? paper_ : live_;
}

void EngineSlots::put(EngineMode mode, ChildPtr child) {
  std::lock_guard lock(pointers_);
  (mode == EngineMode::paper ? paper_ : live_) = std::move(child);
}

ChildPtr EngineSlots::take(EngineMode mode) {
  std::lock_guard lock(pointers_);
  ChildPtr out;
  std::swap(out, mode == EngineMode::paper ? paper_ : live_);
  return out;
}

}  // namespace qm::desktop
