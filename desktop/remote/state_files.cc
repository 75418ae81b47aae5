// The fixed list of carried files, filtered by existence.
#include "desktop/remote/state_files.h"

#include <array>
#include <string_view>

namespace qm::desktop {

namespace fs = std::filesystem;

std::vector<fs::path> local_state_files(const fs::path& data_dir, const fs::path& settings_dir) {
  static constexpr std::array<std::string_view, 3> DATABASES = {"state_paper.db", "state_live.db", "candles.db"};
  static constexpr std::array<std::string_view, 3> SUFFIXES = {"", "-wal", "-shm"};
  // The loops add 3 x 3 = 9 paths grouped by database, the key file makes ten, and the filter
  // below keeps their order.
  std::vector<fs::path> candidates;
  for (auto db : DATABASES)
    for (auto suffix : SUFFIXES) candidates.push_back(data_dir / (std::string(db) + std::string(suffix)));
  candidates.push_back(settings_dir / "credentials.json");
  std::vector<fs::path> found;
  for (auto& p : candidates) {
    std::error_code ec;
    // With the error code overload, a path that can't be examined counts as absent instead of
    // throwing.
    if (fs::exists(p, ec)) found.push_back(std::move(p));
  }
  return found;
}

}  // namespace qm::desktop
