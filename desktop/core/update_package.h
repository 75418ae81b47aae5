// Unpacks a verified update package, a .tar.gz of the program's install folder, with
// libarchive into a fresh folder, checking every entry before it is written: absolute paths,
// "..", devices and other special files, and links leading out of the folder are refused.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qm::desktop {

struct UnpackLimits {
  uint64_t max_total_bytes = 2ull << 30;  // sum of the files' sizes
  uint64_t max_entries = 200000;
};

// Unpacks `archive` into `dest`, an existing empty folder. Set-user-id, set-group-id and
// sticky bits are dropped and ownership is never restored. A refused entry or a broken
// archive is an UpdateError; what was already written stays for the caller to remove.
void unpack_package(const std::filesystem::path& archive, const std::filesystem::path& dest,
                    const UnpackLimits& limits = {});

}  // namespace qm::desktop
