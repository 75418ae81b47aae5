// The "move pending" mark (server/move_pending.json): an install whose outcome is unknown (the
// connection dropped or the program quit while the installer ran) may have started the bots
// on the server. While the mark exists no local live bot starts, so one exchange account is
// never traded from two places; a successful install or Forget clears it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/text/json.h"

namespace qm::desktop {

struct MovePending {
  std::string host;    // the address the install went to, as typed (trimmed)
  uint64_t since = 0;  // unix seconds when the outcome became unknown
  bool operator==(const MovePending&) const = default;
};

// server/move_pending.json of the data folder.
std::filesystem::path move_pending_path(const std::filesystem::path& data_dir);

// Writes the mark owner-only (0600, no link followed) through a temporary file and a rename;
// nullopt or the system's error text.
std::optional<std::string> write_move_pending(const std::filesystem::path& data_dir, const MovePending& mark);

// The mark, or nullopt when there is none. A file that is there but unreadable or malformed
// still counts as a mark (with an empty host): it is only ever written on purpose, and
// ignoring it could start a second live bot.
std::optional<MovePending> read_move_pending(const std::filesystem::path& data_dir);

// {"host": ..., "since": ...} for the page.
Json move_pending_json(const MovePending& mark);

// Deletes the mark; a missing mark is fine.
void clear_move_pending(const std::filesystem::path& data_dir);

// The refusal of a local live bot while the mark exists, in the words of the server record's.
std::string move_pending_refusal(const MovePending& mark);

}  // namespace qm::desktop
