// The file runtime_<mode>.json in the data folder: the engine writes it once it listens, and
// its `port` tells the desktop program that the engine is ready.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Writes runtime_<mode>.json in the data folder (port, host, pid, mode, app "Quillmoor",
// started_ts, token_file; 2-space indentation, no newline at the end) through
// "<path>.tmp" and an atomic rename. Answers the file's path; throws std::runtime_error
// when it cannot be written.
std::filesystem::path write_runtime_info(const std::filesystem::path& data_dir, const std::string& mode,
                                         const std::string& host, int port,
                                         const std::filesystem::path& token_file);

// What a runtime file says.
struct RuntimeInfo {
  int port = 0;
  std::string host;
  int64_t pid = 0;
  std::string mode;
  std::string app;
  double started_ts = 0.0;
  std::string token_file;
};

// Reads runtime_<mode>.json in the data folder. nullopt when the file is missing, is no
// JSON object, or lacks any of the members write_runtime_info writes with its type (port a
// whole number 1..65535, pid a whole number above 0, started_ts a number, the others
// texts), or names another mode. Members it does not know are ignored.
std::optional<RuntimeInfo> read_runtime_info(const std::filesystem::path& data_dir, const std::string& mode);

// The `port` of runtime_<mode>.json as the program that started the engine reads it: its
// low 16 bits when it is a whole number not below 0, whatever the other members say;
// nullopt for anything else (no file, not a JSON object, another type, a fraction, a
// negative number).
std::optional<uint16_t> read_runtime_port(const std::filesystem::path& data_dir, const std::string& mode);

}  // namespace qm
