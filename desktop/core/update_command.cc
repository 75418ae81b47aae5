/*
 * Binds the updater to the running program by filling UpdateHooks with lambdas over AppState. The
 * hooks hold `state` by reference, so it must outlive them.
 */
#include "desktop/core/update_command.h"

#include <unistd.h>

#include "desktop/core/engines.h"
#include "desktop/core/exits.h"
#include "desktop/core/server_operation.h"
#include "desktop/core/server_record.h"
#include "desktop/core/update_install.h"

namespace qm::desktop {

UpdateHooks update_hooks(AppState& state) {
  UpdateHooks h;
  h.progress = [&state](const Json& payload) {
    if (state.events) state.events(UPDATE_PROGRESS_EVENT, payload);
  };
  h.claim = [&state]() -> std::shared_ptr<void> {
    // If the flag is taken, `op` dies unclaimed and leaves it alone. Otherwise the returned
    // pointer, though typed void, still runs ~ServerOperation and frees the flag when the last
    // copy goes.
    auto op = std::make_shared<ServerOperation>(state);
    if (!op->claimed()) throw UpdateError(SERVER_BUSY_TEXT);
    return op;
  };
  h.stop_engines = [&state] {
    // Read before stopping, because afterwards nothing would tell which engines to start again.
    std::pair<bool, bool> ran{engine_running(state, Mode::paper), engine_running(state, Mode::live)};
    stop_engines_no_wait(state);
    return ran;
  };
  h.server_saved = [&state] { return read_server_info(state.data_dir).has_value(); };
  h.start_engines = [&state](bool allow_live) { start_local_engines(state, allow_live); };
  h.probe = [](const std::filesystem::path& folder) { return probe_write(folder, static_cast<long>(::getpid())); };
  h.restart = [](const std::filesystem::path& install_dir) { restart_into(install_dir); };
  return h;
}

Json check_update_command(AppState& state) {
  tidy_after_update(state.resource_dir);
  return check_update(update_settings_for_build());
}

void install_update_command(AppState& state) {
  install_update(update_settings_for_build(), state.resource_dir, update_hooks(state));
}

}  // namespace qm::desktop
