#include "desktop/core/update_progress.h"

#include <utility>

namespace qm::desktop {

int64_t progress_percent(uint64_t received, uint64_t announced) {
  if (announced == 0) return 0;
  // floor(received × 100 / announced + 1/2) in exact integers; 128-bit so no size overflows.
  unsigned __int128 twice = static_cast<unsigned __int128>(received) * 200 + announced;
  return static_cast<int64_t>(twice / (static_cast<unsigned __int128>(announced) * 2));
}

ProgressReporter::ProgressReporter(ProgressSink sink, std::optional<uint64_t> announced)
    : sink_(std::move(sink)), announced_(announced) {}

void ProgressReporter::chunk(uint64_t length) {
  received_ += length;
  if (announced_) {
    send(Json(progress_percent(received_, *announced_)));
  } else {
    send(Json(nullptr));
  }
}

void ProgressReporter::done() { send(Json(100)); }

void ProgressReporter::send(const Json& payload) {
  if (!sink_) return;
  try {
    sink_(payload);
  } catch (...) {
    // A page that cannot be told of progress does not stop the download.
  }
}

}  // namespace qm::desktop
