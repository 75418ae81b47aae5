// The command line of the engine program `quillmoor-engine`: long options only, the last
// of a repeated option wins (every --set is kept), and anything that does not parse is a
// usage error that ends the program with status 2 and one line naming the option.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/mode.h"

namespace qm {

// The listen port of each mode when --port is not given.
inline constexpr int DEFAULT_PAPER_PORT = 8798;
inline constexpr int DEFAULT_LIVE_PORT = 8797;
int default_port(Mode mode);

struct EngineOptions {
  Mode mode = Mode::paper;
  std::optional<std::string> preset;          // settings from this preset
  std::optional<std::filesystem::path> config;  // settings overrides from a JSON file
  std::optional<std::string> pairs;           // pairs joined by commas
  std::vector<std::string> set;               // key=value overrides, in order
  std::string host = "127.0.0.1";
  std::optional<int> port;                    // none: the mode's default; 0: any free port
  bool no_fetch = false;
  double poll = 30.0;                         // live: longest wait between passes (seconds)
  bool confirm_live = false;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log_file;
  bool stay_up = false;
  std::optional<std::string> if_new_preset;
  int64_t supervisor_pid = 0;                 // 0 or less: no supervisor
  bool strict_port = false;
};

// A command line that does not parse: what() is the one-line message naming the option
// (and the range of a number); usage() the usage text.
class UsageError : public std::runtime_error {
 public:
  UsageError(const std::string& message, std::string usage)
      : std::runtime_error(message), usage_(std::move(usage)) {}
  const std::string& usage() const { return usage_; }

 private:
  std::string usage_;
};

// Asked for the help text (--help) or the version (--version): what() is that text,
// printed on standard output.
class HelpRequested : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Throws UsageError for an unknown option, a
// missing value, a mode other than paper and live, a port outside 0..65535, a poll time
// that is not a positive number, or a process id that is not a whole number from 0 to the
// system's largest; HelpRequested for --help and --version.
EngineOptions parse_engine_options(const std::vector<std::string>& args);

}  // namespace qm
