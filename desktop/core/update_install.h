// Replacing the installed program: the write probe of the folder that holds the install
// folder, fresh work folders beside it, the swap of the unpacked copy with the installed one
// by rename, the restart through the install path, and removing what an update left behind.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qm::desktop {

// The probe: creates ".quillmoor-update-check-<pid>" in `folder` (O_CREAT|O_EXCL|O_NOFOLLOW)
// and removes it again. Answers 0 when it could, else the system error number.
int probe_write(const std::filesystem::path& folder, long pid);

// A fresh folder "<parent>/.<install name>-<kind>-XXXXXX" (0700) beside `install_dir`.
// Failures are UpdateErrors carrying the system error number.
std::filesystem::path make_work_folder(const std::filesystem::path& install_dir, std::string_view kind);

// The renames install_package makes; tests replace them to inject failures. Each answers 0
// or sets errno and answers -1, like the system calls.
struct RenameCalls {
  std::function<int(const char* from, const char* to)> exchange;  // renameat2 RENAME_EXCHANGE
  std::function<int(const char* from, const char* to)> move;      // rename
};

// Unpacks `package` into a fresh folder beside `install_dir`, checks that it holds the
// program `quillmoor`, and swaps the two folders by rename (atomically where the file system
// allows, else by two renames undone on failure), so that a working program lies at
// `install_dir` at every moment. The replaced copy is left in ".<name>-old-XXXXXX" for
// remove_update_leftovers. On failure nothing of the new copy remains; UpdateError.
void install_package(const std::filesystem::path& package, const std::filesystem::path& install_dir,
                     const RenameCalls& calls = {});

// Removes the work folders an earlier update left beside `install_dir` (download, unpacked
// and replaced copies). Best effort: what cannot be removed stays.
void remove_update_leftovers(const std::filesystem::path& install_dir);

// Starts `program` in a detached process that waits until this process has ended, so the
// new copy finds the single-instance name and lock free. Returns once that process is
// forked; the caller then ends this process. UpdateError when it cannot be started.
void start_after_exit(const std::filesystem::path& program);

// start_after_exit(install_dir / "quillmoor") and then ends this process at once (status
// 0). Never returns; throws UpdateError when the new program cannot be scheduled.
[[noreturn]] void restart_into(const std::filesystem::path& install_dir);

}  // namespace qm::desktop
