// The developer command's foreground loop over one runner: passes until a stop is asked,
// waits between them, and saves on the way out.
#pragma once

#include <atomic>

#include "common/clock.h"
#include "engine/service/bot/runner.h"

namespace qm {

// How long to wait after a pass: until the next download, at least 30 seconds; in live
// mode at most `poll` seconds; never more than 900.
double wait_after_pass(const Runner& runner, double poll, double now);

// Passes until `stop` is set: a failed pass is logged with "pass failed — state from the
// last good pass is kept; retrying in 60s", asks for a download and waits 60 seconds.
// Waits go in steps of at most a second and end early on a stop. Saves when stopped.
void run_forever(Runner& runner, double poll, Clock& clock, const std::atomic<bool>& stop);

}  // namespace qm
