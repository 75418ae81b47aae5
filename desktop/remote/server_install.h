// Moving the bots to the user's own server: the work behind the page's `server_install`.
// Puts the engine on the server through install.sh over SSH and, when the server has no
// bots yet and the user asks for it, carries this computer's bots there (their state files,
// candle store and exchange key). Afterwards the bots run on the server, never in two places.
#pragma once

#include <string>

#include "desktop/core/app_state.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/result.h"

namespace qm::desktop {

inline constexpr const char* LEGAL_FIRST_TEXT =
    "A server runs your live bot too, so the licence and risk disclosure have to be accepted first.";

// Added to the failure text when the install's end was never seen (the connection dropped,
// or the program quit): the installer may still be finishing on the server.
inline constexpr const char* MOVE_PENDING_SUFFIX =
    " The install may still be finishing on the server, so the live bot on this computer stays stopped and your "
    "exchange account isn't traded from two places. Press Install again with the same address to finish the move "
    "or see how it ended.";

// The whole install, blocking for minutes; one server operation at a time (a second one is
// refused with "another server operation is still running"). `version` is the desktop's own
// version, written to app/VERSION and kept in the record. Progress and the installer's output
// go to install.log; the result is the saved record or the message for the page. While it
// runs, a program exit marks the log as interrupted and ends the ssh connection. An install
// whose end was not seen leaves the move-pending mark (no server saved) and stops the local
// live bot; a successful one clears the mark. Without a saved server, the address's old host
// key and certificate are dropped first.
Result<ServerInfo> run_server_install(AppState& state, const std::string& host, bool bring, const std::string& version);

// The remote command line that unpacks the upload (standard input) into a fresh private
// folder and runs the installer as root: "--site <host>", and " --import" when files are carried.
std::string install_command_line(const std::string& bare_host, bool import);

}  // namespace qm::desktop
