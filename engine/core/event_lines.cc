/*
 * Holds the fixed table of event line openings and hands it out as a read-only view.
 */
#include "engine/core/event_lines.h"

#include <array>

namespace qm {
namespace {

// The size is written out and has to move with the entries: one too many does not compile, one too
// few leaves an empty opening at the end. Some entries begin others, as "GRID " begins "GRID STOP
// ".
constexpr std::array<std::string_view, 38> OPENINGS = {
    // The bot's trading and its pauses.
    "OPEN ", "CLOSE ", "CANCEL ", "DCA add ", "GRID ", "GRID STOP ", "WARNING grid step ", "skip ",
    "skip long ", "skip stale ", "TP touched ", "stop for ", "PAUSED: ",
    "PAUSED by you — no new entries; exits and stops keep working", "resumed by you (was: ",
    "LIVE resumed: ", "live budget ", "candle fetch failed: ",
    // Settings.
    "new setting ", "settings changed: ", "settings changed on restart: ", "chart speed ",
    "the saved settings listed ",
    // The live broker's orders at the exchange.
    "SENT ", "post-only ", "cancel ", "cancelled ", "cancelled untracked Quillmoor order ", "pair info for ",
    "order poll failed: ", "could not check whether ", "could not list open orders at start: ",
    "NEEDS ATTENTION: ", "NEEDS ATTENTION: DCA buy ",
    "NEEDS ATTENTION: an order recorded before the restart cannot be read (",
    "NEEDS ATTENTION: another bot may be trading this Kraken key — run only one live bot per key",
    "NEEDS ATTENTION: could not learn whether ", "NEEDS ATTENTION: untracked order ",
};

}  // namespace

// The view points at static storage, so it stays valid for the whole run.
std::span<const std::string_view> event_line_openings() { return OPENINGS; }

}  // namespace qm
