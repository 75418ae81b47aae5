// The files that carry this computer's bots to a server: both state files and the candle
// store with their SQLite side files, and the exchange key file of the settings folder.
#pragma once

#include <filesystem>
#include <vector>

namespace qm::desktop {

// Those that exist, in a fixed order: state_paper.db, state_live.db and candles.db, each
// followed by its -wal and -shm files, from the data folder; then credentials.json from the
// settings folder.
std::vector<std::filesystem::path> local_state_files(const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& settings_dir);

}  // namespace qm::desktop
