// The desktop program's start-up and exit work on the engines: the start-up sweep, starting
// the local engines, and stopping both with or without waiting.
#pragma once

#include "desktop/core/app_state.h"

namespace qm::desktop {

// Body of the start-up thread: removes what an earlier update left beside the program, ends
// leftover engines of the data folder in either mode, deletes both runtime files and,
// unless a ServerInfo is saved, starts the local engines with live allowed (a pending move
// still keeps the live one stopped). Does not wait for them to listen.
void startup_cleanup(AppState& state);

// Starts the paper engine when its slot holds no running child, and the live one too when
// `allow_live`, a key is saved, the terms are accepted, no move to the server is pending
// and no live child runs. Each launch holds the lock, so a concurrent start_engine never
// leaves two processes for one slot. A failed launch is dropped (the page then finds no port).
void start_local_engines(AppState& state, bool allow_live);

// TERM to both engines and their leftovers, paper first, both runtime files deleted, no
// waiting. Used on every way of quitting and before an update install.
void stop_engines_no_wait(AppState& state);

// The same, waiting for each engine to end (up to the stop grace, then KILL); may hold the
// lock for twice the grace.
void stop_engines_and_wait(AppState& state);

}  // namespace qm::desktop
