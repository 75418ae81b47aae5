// The two kinds of bot: paper (simulated fills) and live (real orders on the exchange).
// Code compares Mode values; the words "paper" and "live" appear only where a mode enters
// (options, saved files) or leaves (file names, answers, log lines).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace qm {

enum class Mode { paper, live };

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

}  // namespace qm
