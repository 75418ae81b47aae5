// The engine's log outputs: every record goes to standard error and to the log file
// (opened for appending), one line each, "YYYY-MM-DD HH:MM:SS,mmm <message>" in local time.
#pragma once

#include <filesystem>
#include <optional>

namespace qm {

// Installs the engine's sink for every logger. Answers false when the file cannot be
// opened; the log then goes to standard error alone. Each line is flushed as written.
bool install_engine_log(const std::optional<std::filesystem::path>& file);

}  // namespace qm
