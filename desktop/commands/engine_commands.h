// The engine commands of the page: the endpoints the page configures itself from, and
// starting and stopping one local engine on request.
#pragma once

#include <cstdint>
#include <string>

#include "desktop/core/app_state.h"

namespace qm::desktop {

// {token, sim, live, data_dir, credentials, server}: the token of the settings folder
// (trimmed; null when unreadable or blank), each engine's {running, port, url,
// stopped_unexpectedly, log} (stopped_unexpectedly: the process this program started for the
// mode ended without a stop command; log: the engine's log file), the data folder, whether a
// key is saved and the saved ServerInfo or null. Never waits for an engine, nor for a launch
// or stop that holds the lock.
Json get_endpoints(AppState& state);

// Starts the engine of a page mode word unless it already runs, and waits for its port.
// Throws EngineError with the page's text: "unknown mode", the server sentence, the terms
// and key sentences for live, or the launch and start failures.
uint16_t start_engine(AppState& state, const std::string& mode_text);

// Stops the engine of a page mode word and waits for it; sweeps leftovers of the mode and
// deletes its runtime file even when none ran. Throws EngineError "unknown mode".
void stop_engine(AppState& state, const std::string& mode_text);

}  // namespace qm::desktop
