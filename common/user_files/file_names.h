// Every file of the settings folder (config_dir(), key_files.h) and of the data folder
// (default_data_dir() or --data-dir) by name, so the engine and the programs that read its
// files spell them one way. <mode> is "paper" or "live".
#pragma once

#include <string>
#include <string_view>

namespace qm::files {

// Settings folder.
inline constexpr const char* API_TOKEN = "api_token";           // the bearer token of the engines
inline constexpr const char* API_TOKEN_LOCK = "api_token.lock";  // held while the token is read or made
inline constexpr const char* CREDENTIALS = "credentials.json";  // the exchange key (credentials.h)

// Data folder.
inline constexpr const char* CANDLES = "candles.db";  // stored candles (candle_store.h)
// state_<mode>.db, the bot's saved state (state_store.h); a reset sets it aside (state_aside.h).
inline std::string state_db(std::string_view mode) { return "state_" + std::string(mode) + ".db"; }
// runtime_<mode>.json, where a running engine listens (runtime_file.h).
inline std::string runtime_json(std::string_view mode) { return "runtime_" + std::string(mode) + ".json"; }
// quillmoor_<mode>.log, the engine's log when no --log-file is given.
inline std::string engine_log(std::string_view mode) { return "quillmoor_" + std::string(mode) + ".log"; }
// engine_<mode>.lock, held by the one engine of its mode on the data folder (engine_lock.h).
inline std::string engine_lock(std::string_view mode) { return "engine_" + std::string(mode) + ".lock"; }

}  // namespace qm::files
