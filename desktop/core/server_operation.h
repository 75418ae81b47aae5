// At most one server operation (install, service control, moving back, server update) at a
// time: each claims AppState's flag for its run and refuses when another holds it.
#pragma once

#include "desktop/core/app_state.h"

namespace qm::desktop {

inline constexpr const char* SERVER_BUSY_TEXT = "another server operation is still running";

class ServerOperation {
 public:
  // Claims the flag when it is free; `claimed()` tells whether it was.
  explicit ServerOperation(AppState& state) : state_(state) {
    bool expected = false;
    claimed_ = state_.server_busy.compare_exchange_strong(expected, true);
  }
  ~ServerOperation() {
    if (claimed_) state_.server_busy.store(false);
  }
  ServerOperation(const ServerOperation&) = delete;
  ServerOperation& operator=(const ServerOperation&) = delete;

  bool claimed() const { return claimed_; }

 private:
  AppState& state_;
  bool claimed_ = false;
};

}  // namespace qm::desktop
