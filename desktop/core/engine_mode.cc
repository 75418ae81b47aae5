// Words of the engine modes.
#include "desktop/core/engine_mode.h"

namespace qm::desktop {

// Turns the page's words into a mode and a mode into its fixed words: "sim" parses to paper, which
// reads "paper" in file names and "simulation" in messages.
std::optional<EngineMode> parse_mode(const std::string& word) {
  if (word == "sim" || word == "paper" || word == "simulation") return EngineMode::paper;
  if (word == "live") return EngineMode::live;
  return std::nullopt;
}

const char* mode_word(EngineMode mode) { return mode == EngineMode::paper ? "paper" : "live"; }

const char* message_word(EngineMode mode) { return mode == EngineMode::paper ? "simulation" : "live"; }

}  // namespace qm::desktop
