// Ending the use of the saved server, the work behind the page's `server_disconnect`: either
// forget it (whatever runs there keeps running; only the local paper bot starts; its host key
// and certificate are dropped, and so is the mark of a move whose end was never seen), or move
// the bots back (stop and disable both services there, bring their state files home, keep
// this computer's older copies as .bak-<seconds> files, start the local bots).
#pragma once

#include <string>

#include "desktop/core/app_state.h"
#include "desktop/remote/result.h"

namespace qm::desktop {

inline constexpr const char* FORGOTTEN_TEXT =
    "This app has forgotten the server. Anything still running there keeps running.";
inline constexpr const char* MOVED_BACK_TEXT = "The bots are stopped on the server and running on this computer again.";
inline constexpr const char* KEPT_COPIES_TEXT = " This computer's older copies were kept as .bak files.";
inline constexpr const char* NOTHING_TO_MOVE_TEXT =
    "The bots are stopped on the server, which held no bots to bring back, so nothing was copied. The bots on "
    "this computer are running again.";
inline constexpr const char* DOWNLOAD_FAILED_TEXT =
    "the bots are stopped on the server, but their saved state couldn't be downloaded — they are still safe on the "
    "server. Try again.";

// The remote command that stops and disables both services: "stopped", or status 3 while
// one of them is still active.
extern const char* const STOP_SERVER_BOTS;
// The remote command that packs the server's state files that exist into a gzip tar on
// standard output, and prints nothing at all when there are none.
extern const char* const PACK_SERVER_STATE;

// Blocks for the SSH and tar work; one server operation at a time. Answers the message for
// the user. Every failure keeps server.json and starts no local bot; local files are renamed
// only after the server's archive was unpacked and checked in a private folder.
Result<std::string> run_server_disconnect(AppState& state, bool move_back);

}  // namespace qm::desktop
