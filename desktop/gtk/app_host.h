// The CommandHost of the real program: the shared AppState, the page commands run through
// the desktop commands' worker threads, the start-up sweep and the exit stop.
#pragma once

#include <filesystem>
#include <memory>

#include "desktop/gtk/command_host.h"

namespace qm::desktop {

// `data_dir` and `resource_dir` become AppState's; the state lives as long as the host.
std::unique_ptr<CommandHost> make_app_host(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& resource_dir);

}  // namespace qm::desktop
