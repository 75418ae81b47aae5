// The server's state files on their way home: download.tgz unpacked into a private folder
// of our own and checked there, so that nothing from the archive lands anywhere else and only
// regular files under the bots' own state file names are ever taken from it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/remote/result.h"

namespace qm::desktop {

// "state_paper.db", "state_live.db" and their "-wal" and "-shm" files: the only names taken.
const std::vector<std::string>& state_file_names();

// Whether a data folder entry is a bot's current state file (or one of its SQLite side files)
// that moving back keeps aside: its name begins with "state_paper.db" or "state_live.db" and
// holds no ".bak-".
bool keeps_aside(const std::string& name);

// Unpacks the gzip tar `archive` into `folder` (which the caller made empty and private and
// removes afterwards) without owners or permissions from the archive, then answers the
// state file names that arrived there as regular files, in state_file_names() order.
// Failures: the system's error text when tar cannot be started; "couldn't unpack the
// server's state: <tar's error output>"; the same prefix when none of the names arrived.
Result<std::vector<std::string>> unpack_state_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& folder);

}  // namespace qm::desktop
