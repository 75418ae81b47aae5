// Start-up sweep, local engine starts and the exit stops.
#include "desktop/core/exits.h"

#include "desktop/core/engines.h"
#include "desktop/core/legal.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/server_record.h"
#include "desktop/core/update.h"

namespace qm::desktop {
namespace {

void stop_both(AppState& state, bool wait) {
  auto slots = state.engines.lock();
  for (Mode mode : MODES) stop_local_engine(state.data_dir, mode, *slots, wait, state.timings);
}

}  // namespace

void startup_cleanup(AppState& state) {
  tidy_after_update(state.resource_dir);  // what an earlier update left beside the program
  terminate_and_wait(find_engine_pids(state.data_dir, std::nullopt), state.timings);
  std::error_code ec;
  for (Mode mode : MODES) std::filesystem::remove(runtime_file(state.data_dir, mode), ec);
  if (read_server_info(state.data_dir)) return;  // the bots run on the server
  start_local_engines(state, true);
}

void start_local_engines(AppState& state, bool allow_live) {
  for (Mode mode : MODES) {
    if (mode == Mode::live &&
        !(allow_live && credentials_saved() && legal_accepted(state.data_dir) && !read_move_pending(state.data_dir)))
      continue;
    auto slots = state.engines.lock();
    ChildPtr current = slots->get(mode);
    if (current && current->running()) continue;
    try {
      slots->put(mode, spawn_engine(state, mode));
    } catch (const EngineError&) {
      // Dropped on purpose: the page finds no port for this engine and says so.
    }
  }
}

void stop_engines_no_wait(AppState& state) { stop_both(state, false); }

void stop_engines_and_wait(AppState& state) { stop_both(state, true); }

}  // namespace qm::desktop
