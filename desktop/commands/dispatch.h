// The command handler of the page bridge: every command the page may call, by its exact
// name, with its named arguments checked before it runs, answering a JSON value or the one
// text the page shows.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/core/app_state.h"

namespace qm::desktop {

// The answer of one command: its JSON value, or the one text the page shows.
struct CommandOutcome {
  bool ok = false;
  Json value;
  std::string error;
};

// Runs one command to completion on the calling thread (may block for minutes). An unknown
// name answers "unknown command <name>"; a missing or ill-typed argument
// "<command>: missing or wrong argument <key>".
CommandOutcome dispatch_command(AppState& state, const std::string& name, const Json& args);

// Runs one command on a thread of its own and calls `done` there with its outcome; returns
// at once, so a quick command never waits behind a long one. `state` must outlive the call.
void dispatch_async(AppState& state, std::string name, Json args, std::function<void(CommandOutcome)> done);

// The names of the commands the page may call.
const std::vector<std::string>& command_names();

}  // namespace qm::desktop
