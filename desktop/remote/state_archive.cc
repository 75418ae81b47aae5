// unpack_state_archive: tar into a folder of our own, then a check by lstat of each name.
#include "desktop/remote/state_archive.h"

#include "desktop/core/paths.h"
#include "desktop/remote/child_process.h"
#include "desktop/remote/trim_space.h"

namespace qm::desktop {

namespace fs = std::filesystem;

const std::vector<std::string>& state_file_names() {
  static const std::vector<std::string> names = {"state_paper.db", "state_paper.db-wal", "state_paper.db-shm",
                                                 "state_live.db",  "state_live.db-wal",  "state_live.db-shm"};
  return names;
}

bool keeps_aside(const std::string& name) {
  return (name.starts_with("state_paper.db") || name.starts_with("state_live.db")) &&
         name.find(".bak-") == std::string::npos;
}

Result<std::vector<std::string>> unpack_state_archive(const fs::path& archive, const fs::path& folder) {
  using R = Result<std::vector<std::string>>;
  auto run = run_child({"tar", {"--no-same-owner", "--no-same-permissions", "-xzf", archive.string(), "-C", folder.string()}},
                       Stream::null_device(), Stream::captured(), Stream::captured());
  if (run.start_error) return R::failure(*run.start_error);
  if (run.exit_status != 0) return R::failure("couldn't unpack the server's state: " + trim_space(lossy_utf8(run.err)));
  std::vector<std::string> found;
  for (const std::string& name : state_file_names()) {
    std::error_code ec;
    // A link, a folder or anything else under a state file's name is left where it is.
    if (fs::symlink_status(folder / name, ec).type() == fs::file_type::regular) found.push_back(name);
  }
  if (found.empty()) return R::failure("couldn't unpack the server's state: the download held none of the bots' state files");
  return found;
}

}  // namespace qm::desktop
