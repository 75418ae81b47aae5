// Why a position was closed: the word written on its trade and at the end of its CLOSE line,
// with the words the page shows for it. The page's copy of this table is generated from it
// (quillmoor-page-words), so a reason is added here and nowhere else.
#pragma once

#include <array>
#include <string_view>

namespace qm {

// One exit reason: its word, the label of a trade table's reason column, and the phrase that
// ends the Activity view's sentence for the sale ("Sold … for +$5.00 — <phrase>").
struct ExitReason {
  std::string_view word;
  std::string_view label;
  std::string_view phrase;
};

inline constexpr std::string_view EXIT_STOP = "stop";
inline constexpr std::string_view EXIT_TRAIL = "trail";
inline constexpr std::string_view EXIT_TAKE_PROFIT = "take profit";
inline constexpr std::string_view EXIT_DCA_TP = "dca tp";
inline constexpr std::string_view EXIT_TIME = "time";
inline constexpr std::string_view EXIT_SIGNAL = "signal";
inline constexpr std::string_view EXIT_SESSION_END = "session end";
inline constexpr std::string_view EXIT_GRID = "grid";
inline constexpr std::string_view EXIT_GRID_STOP = "grid stop";
inline constexpr std::string_view EXIT_END_OF_TEST = "end of test";

// Every reason the engines write, each once.
inline constexpr std::array<ExitReason, 10> EXIT_REASONS{{
    {EXIT_STOP, "Stop loss", "hit its safety net"},
    {EXIT_TRAIL, "Trailing stop", "hit its trailing safety net"},
    {EXIT_TAKE_PROFIT, "Take profit", "hit its profit target"},
    {EXIT_DCA_TP, "DCA target", "hit its profit target"},
    {EXIT_TIME, "Time limit", "ran out of time"},
    {EXIT_SIGNAL, "Reverse signal", "the signal flipped"},
    {EXIT_SESSION_END, "Session end", "the trading day ended"},
    {EXIT_GRID, "Grid step", "sold one rung up"},
    {EXIT_GRID_STOP, "Grid stop", "the ladder bailed out"},
    {EXIT_END_OF_TEST, "End of test", "the test ended"},
}};

}  // namespace qm
