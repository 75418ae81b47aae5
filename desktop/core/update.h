// The bodies of the update commands: `check_update` answers the offered update or null, and
// `install_update` downloads, verifies, stops the engines, replaces the program and restarts
// it, starting the engines again when the install fails. Failures are UpdateErrors whose
// text the page shows.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "desktop/core/update_error.h"
#include "desktop/core/update_progress.h"
#include "desktop/core/update_settings.h"
#include "common/text/json.h"

namespace qm::desktop {

// What install_update needs from the program around it; the desktop commands bind these to
// the page's event sink, the engine supervision and the server record.
struct UpdateHooks {
  ProgressSink progress;  // sends "update://progress"
  // Claims the one-server-operation flag for the install's run (the holder releases it);
  // throws UpdateError when another server operation holds it. Optional.
  std::function<std::shared_ptr<void>()> claim;
  // Notes whether the paper and the live engine run, then stops both without waiting.
  std::function<std::pair<bool, bool>()> stop_engines;
  std::function<bool()> server_saved;            // a ServerInfo is saved
  std::function<void(bool allow_live)> start_engines;
  // The write probe of a folder: 0, or the system error number (probe_write in production).
  std::function<int(const std::filesystem::path& folder)> probe;
  // Starts the new program and ends this one (restart_into in production); tests return.
  std::function<void(const std::filesystem::path& install_dir)> restart;
};

// The manifest's offer when it is newer than this program: `UpdateInfo`; else null.
Json check_update(const UpdateSettings& settings);

// Installs the offered update over `install_dir` (the folder of the running program) and
// restarts. Returns only when `hooks.restart` returns. At most one runs at a time; a second
// is refused with "an update is already being installed".
void install_update(const UpdateSettings& settings, const std::filesystem::path& install_dir,
                    const UpdateHooks& hooks);

// Removes what an earlier update left beside `install_dir` (remove_update_leftovers), unless
// an install is running in this process right now. For the program's start.
void tidy_after_update(const std::filesystem::path& install_dir);

}  // namespace qm::desktop
