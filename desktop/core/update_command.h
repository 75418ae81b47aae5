// The update commands as the page calls them: the updater bound to this build's update
// settings, the program's folder, AppState's event sink, the engine supervision, the server
// record and the one-server-operation flag.
#pragma once

#include "desktop/core/app_state.h"
#include "desktop/core/update.h"

namespace qm::desktop {

inline constexpr const char* UPDATE_PROGRESS_EVENT = "update://progress";

// The hooks of install_update for the running program (the restart ends this process).
UpdateHooks update_hooks(AppState& state);

// `check_update`: tidies what an earlier update left, then answers UpdateInfo or null.
Json check_update_command(AppState& state);

// `install_update`: never returns when the install succeeds (the program restarts).
void install_update_command(AppState& state);

}  // namespace qm::desktop
