// One engine per data folder and mode: the engine holds an exclusive lock on
// engine_<mode>.lock in its data folder for its whole life. The kernel drops the lock when
// the process ends in any way, so an engine that crashed never blocks the next one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Takes the lock of `mode` ("paper" or "live") in `data_dir` without waiting, on a handle
// that is closed on exec and kept open until the process ends, and writes this process's
// id into the file. nullopt when it is held; otherwise the text of the refusal: "another
// Quillmoor <mode> engine is already running on <folder> (process <pid>, port <port>)",
// the holder's id and port taken from its runtime file (when that names the same process)
// or its lock file. Reads the holder's files only. Throws std::runtime_error when the
// file cannot be opened or locked for another reason.
std::optional<std::string> lock_engine_folder(const std::filesystem::path& data_dir, const std::string& mode);

}  // namespace qm
