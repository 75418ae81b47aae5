// The server's two bot services seen from the desktop: start, stop, restart and the last
// journal lines of either one, as one remote command over SSH. The work behind the page's
// `server_control`.
#pragma once

#include <optional>
#include <string>

#include "desktop/core/app_state.h"
#include "desktop/remote/result.h"

namespace qm::desktop {

// The remote command line of an action on a service ("log", "stop", "start", "restart"),
// or nullopt for any other word.
std::optional<std::string> control_command_line(const std::string& action, const std::string& service);

// Runs one action on the saved server's bot of a mode (the page's words, find_mode_alias:
// the service quillmoor-paper or quillmoor-live); answers what the remote command printed,
// unchanged. Fails with "another server operation is still running", "no server is
// connected" (before any look at the words), "unknown bot" (tested before the action),
// "unknown action", or the SSH layer's message. Writes nothing locally.
Result<std::string> run_server_control(AppState& state, const std::string& mode, const std::string& action);

}  // namespace qm::desktop
