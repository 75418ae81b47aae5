// The shell command that starts this bot again, as /status answers it for the page to show
// (and the user to paste into a terminal) once the engine is stopped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/mode.h"
#include "engine/service/exchange/kraken.h"

namespace qm {

// One word as a POSIX shell reads it back unchanged: as given when it is made only of
// letters, digits and "_@%+=:,./-" (and not empty), else in single quotes, each ' written '\''.
std::string shell_word(std::string_view word);

// The command that starts the bot of `mode` in `data_dir` (nullopt: the default folder):
// the engine's path, "--mode paper" or "--mode live --confirm-live", and "--data-dir" with
// the folder made absolute unless it is the same folder as `default_dir`. On a test market
// the stand-in exchange is started with its bot by "make run", which is the answer.
std::string start_command(Mode mode, Market market, const std::filesystem::path& engine,
                          const std::optional<std::filesystem::path>& data_dir,
                          const std::filesystem::path& default_dir);

}  // namespace qm
