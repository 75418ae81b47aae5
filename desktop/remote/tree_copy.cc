// Recursive copy through std::filesystem; the first error code ends it.
#include "desktop/remote/tree_copy.h"

#include <string_view>

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

// The C++ engine leaves no compiled-module cache beside its files, so Finder's file is the
// only name left out.
bool skipped(const fs::path& name) { return name == ".DS_Store"; }

}  // namespace

std::optional<std::string> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return ec.message();
  fs::directory_iterator it(from, ec), end;
  if (ec) return ec.message();
  for (; it != end; it.increment(ec)) {
    if (ec) return ec.message();
    const fs::path& source = it->path();
    fs::path name = source.filename();
    if (skipped(name)) continue;
    std::error_code type_ec;
    bool folder = fs::is_directory(source, type_ec);  // follows links; unreadable type: a file
    if (folder) {
      if (auto failure = copy_tree(source, to / name)) return failure;
    } else {
      fs::copy_file(source, to / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec.message();
    }
  }
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace qm::desktop
