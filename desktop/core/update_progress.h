// The download's progress as the page sees it: one "update://progress" payload per received
// chunk, a whole percentage of the announced size, or null when no size was announced.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "common/text/json.h"

namespace qm::desktop {

using ProgressSink = std::function<void(const Json& payload)>;

class ProgressReporter {
 public:
  // `announced` is the size the server announced, nullopt when it announced none.
  ProgressReporter(ProgressSink sink, std::optional<uint64_t> announced);
  // Adds one received chunk and sends: received × 100 / announced rounded to the nearest
  // whole number, halves away from zero, not capped at 100; 0 for an announced size of 0;
  // null without an announced size. A sink that throws is ignored.
  void chunk(uint64_t length);
  // Sends 100 (the package is verified).
  void done();
  uint64_t received() const { return received_; }

 private:
  void send(const Json& payload);
  ProgressSink sink_;
  std::optional<uint64_t> announced_;
  uint64_t received_ = 0;
};

// The rounded percentage of one step (exposed for its table test).
int64_t progress_percent(uint64_t received, uint64_t announced);

}  // namespace qm::desktop
