// The move-pending mark's file: written, read and cleared.
#include "desktop/core/move_pending.h"

#include <fcntl.h>

#include <system_error>

#include "desktop/core/file_io.h"
#include "desktop/core/paths.h"
#include "desktop/core/server_record.h"

namespace qm::desktop {

namespace fs = std::filesystem;

// Keeps the mark as a small JSON file whose mere presence matters more than its content. Writing
// goes through a temporary file and a rename, so a reader meets the old mark or the new one, not
// half of one. Reading leans the other way from the usual parser: damaged content still yields a
// mark, with defaults for the fields it couldn't take.
fs::path move_pending_path(const fs::path& data_dir) { return server_dir(data_dir) / "move_pending.json"; }

std::optional<std::string> write_move_pending(const fs::path& data_dir, const MovePending& mark) {
  const fs::path target = move_pending_path(data_dir);
  fs::path tmp = target;
  tmp += ".tmp";
  // The exact mode matters when a leftover temporary file is reused, as open applies 0600 only to
  // a file it creates. The sync comes before the rename, so the final name isn't given to unsynced
  // data.
  if (auto err = write_whole_file(tmp, move_pending_json(mark).dump(2), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW,
                                  0600, true, true))
    return err;
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

std::optional<MovePending> read_move_pending(const fs::path& data_dir) {
  const fs::path path = move_pending_path(data_dir);
  std::error_code ec;
  // Looks at the name itself, so a dangling link still counts as a mark.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  MovePending mark;
  auto text = read_whole_file(path);
  if (text && valid_utf8(*text)) {
    Json v = Json::parse(*text, nullptr, false);
    // Each field stands alone: {"host": 5, "since": 9} gives an empty host and since 9.
    if (v.is_object() && v.contains("host") && v["host"].is_string()) mark.host = v["host"].get<std::string>();
    if (v.is_object() && v.contains("since") && v["since"].is_number_unsigned()) mark.since = v["since"].get<uint64_t>();
  }
  return mark;
}

Json move_pending_json(const MovePending& mark) {
  Json v = Json::object();
  v["host"] = mark.host;
  v["since"] = mark.since;
  return v;
}

void clear_move_pending(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(move_pending_path(data_dir), ec);  // a mark that cannot go keeps the live bot stopped: the safe side
}

std::string move_pending_refusal(const MovePending& mark) {
  return "Your bots may be moving to your server" + (mark.host.empty() ? std::string() : " (" + mark.host + ")") +
         ": an install there was cut off before this app learned how it ended, so this app doesn't run its live bot. "
         "To finish the move or see the result, use the Server tab → Install again; to keep the bots here, use "
         "Forget.";
}

}  // namespace qm::desktop
