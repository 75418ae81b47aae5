// The two kinds of engine the desktop program runs, and the words that name them: in file
// names and on the command line ("paper", "live"), in messages ("simulation", "live") and
// from the page ("sim", "paper", "simulation", "live").
#pragma once

#include <array>
#include <optional>
#include <string>

namespace qm::desktop {

enum class EngineMode { paper, live };

inline constexpr std::array<EngineMode, 2> ENGINE_MODES{EngineMode::paper, EngineMode::live};

// The page's word, matched exactly (case and blanks count); nullopt for anything else.
std::optional<EngineMode> parse_mode(const std::string& word);

// "paper" or "live": file names and the engine's --mode.
const char* mode_word(EngineMode mode);

// "simulation" or "live": the word of messages.
const char* message_word(EngineMode mode);

}  // namespace qm::desktop
