// The engine's log outputs: every record goes to standard error and to the log file
// (opened for appending, owner-only when made), one line each,
// "YYYY-MM-DD HH:MM:SS,mmm <message>" in local time. The file is kept under a size limit:
// past it, it becomes "<file>.1" and a new one is started (capped_file.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/capped_file.h"

namespace qm {

// Installs the engine's sink for every logger. Answers false when the file cannot be
// opened; the log then goes to standard error alone. Each line is written whole as it comes.
bool install_engine_log(const std::optional<std::filesystem::path>& file, uint64_t limit = LOG_SIZE_LIMIT);

}  // namespace qm
