// The two kinds of bot: paper (simulated fills) and live (real orders on the exchange).
// Code compares Mode values; the words "paper" and "live" appear only where a mode enters
// (options, saved files) or leaves (file names, answers, log lines). The desktop's commands
// also take the page's names for the paper bot ("sim", "simulation") and say "simulation".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace qm {

enum class Mode { paper, live };

// Both modes, paper first.
inline constexpr std::array<Mode, 2> MODES{Mode::paper, Mode::live};

// "paper" or "live".
constexpr std::string_view mode_word(Mode mode) { return mode == Mode::live ? "live" : "paper"; }
inline std::string mode_text(Mode mode) { return std::string(mode_word(mode)); }

// The mode a word names; nullopt for any other text.
constexpr std::optional<Mode> find_mode(std::string_view word) {
  if (word == "paper") return Mode::paper;
  if (word == "live") return Mode::live;
  return std::nullopt;
}

// The same, with ValueError "mode must be 'paper' or 'live', not '<word>'" for other text.
inline Mode parse_mode(std::string_view word) {
  if (auto mode = find_mode(word)) return *mode;
  throw ValueError("mode must be 'paper' or 'live', not '" + std::string(word) + "'");
}

// The mode a command from the page names: "paper", "sim" or "simulation" for paper, "live"
// for live, matched exactly (case and blanks count); nullopt for any other text.
constexpr std::optional<Mode> find_mode_alias(std::string_view word) {
  if (word == "sim" || word == "simulation") return Mode::paper;
  return find_mode(word);
}

// "simulation" or "live": the mode in the desktop's messages ("the simulation engine ...").
constexpr std::string_view message_word(Mode mode) {
  return mode == Mode::live ? "live" : "simulation";
}

}  // namespace qm
