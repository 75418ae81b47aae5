// Setting a bot's state file aside (a paper reset, the developer's reset): the file is
// renamed in its folder to "<name>.bak-<unix seconds>", never over another file, and its
// write-ahead side files go with it, so that the next build starts a fresh file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qm {

// Renames `path` to "<file name>.bak-<seconds>" in the same folder, or with "-2", "-3", ...
// appended while that name is taken; moves its "-wal" and "-shm" files to the new name
// too (one that cannot move is removed: the caller folded the log into the file first, or
// no connection had it open). Answers the new file name. Throws std::system_error when the
// file cannot be moved; then nothing was moved.
std::string move_aside(const std::filesystem::path& path, int64_t seconds);

}  // namespace qm
