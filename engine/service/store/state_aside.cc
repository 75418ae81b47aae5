#include "engine/service/store/state_aside.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

namespace qm {
namespace {

// Renames `from` to `to` unless `to` exists; false when it does.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS)
    throw std::system_error(errno, std::generic_category(), "could not move " + from.string() + " aside");
  // A file system without the no-replace rename: look first (a state file has one writer).
  std::error_code ec;
  if (std::filesystem::exists(to, ec)) return false;
  std::filesystem::rename(from, to);
  return true;
}

}  // namespace

std::string move_aside(const std::filesystem::path& path, int64_t seconds) {
  const std::filesystem::path dir = path.parent_path();
  const std::string base = path.filename().string() + ".bak-" + std::to_string(seconds);
  std::string name;
  for (int n = 1;; ++n) {
    name = n == 1 ? base : base + "-" + std::to_string(n);
    if (rename_no_replace(path, dir / name)) break;
  }
  for (const char* side : {"-wal", "-shm"}) {
    const std::filesystem::path from = path.string() + side;
    std::error_code ec;
    if (!std::filesystem::exists(from, ec)) continue;
    std::filesystem::rename(from, dir / (name + side), ec);
    // A side file left behind would be taken up by the next file of that name.
    if (ec) std::filesystem::remove(from, ec);
  }
  return name;
}

}  // namespace qm
