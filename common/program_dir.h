// Where the running program lives: resources shipped beside it (presets.json, webui) and
// default data files are found from here.
#pragma once

#include <filesystem>

namespace qm {

// The running program's own file, links resolved; empty when it cannot be found.
std::filesystem::path program_path();

// The folder of the running program; the current folder when it cannot be found.
std::filesystem::path program_dir();

}  // namespace qm
