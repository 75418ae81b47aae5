// The engine program `quillmoor-engine`: one process runs one bot, paper or live, for one
// data folder. Start-up in order (command line, data folder and its lock, log, settings,
// exchange key, token, Service, HTTP server, runtime file, supervisor watch, TERM handler),
// then serving until a shutdown is asked for, then an orderly stop with the bot's final
// save. The log names how the bot started and why it stopped.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text/json.h"
#include "engine/service/program/engine_options.h"

namespace qm {

// A reason the program may not start: what() is written to standard error and the
// program ends with status 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Settings for a mode that has never run: live takes the paper bot's saved settings with no
// budget and spot trading (when they pass the settings check); else the --if-new-preset
// preset's fields (live: no budget); else nullopt. Refusal "unknown preset '<name>'" for a
// preset that does not exist; ConfigError when the preset's fields fail the check. When it
// answers settings and `source` is given, *source says where they came from.
std::optional<Json> first_run_cfg(const EngineOptions& options, const std::filesystem::path& data_dir,
                                  std::string* source = nullptr);

// True for "localhost" and the loopback addresses 127.x.x.x.
bool is_loopback_host(const std::string& host);

// The whole program over the arguments after its name; answers the exit status: 0 after an
// orderly shutdown (TERM, Ctrl-C, POST /shutdown, the supervisor gone), 1 for a refusal or
// a bot whose first build failed, 2 for a command line that does not parse. When request
// threads or the loop outlast their time at shutdown, the process ends at once (_exit)
// with the same status instead of returning.
int run_engine(const std::vector<std::string>& args);

}  // namespace qm
