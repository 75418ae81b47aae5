// The desktop's own way into the user's server: its SSH key pair and known-hosts file in the
// server folder (never the user's ~/.ssh), the ssh command line built from a typed address,
// and one-shot remote commands. Every routine blocks; failures are one message text.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/remote/child_process.h"
#include "desktop/remote/result.h"

namespace qm::desktop {

// The public key text (trimmed) of the program's key pair, made with ssh-keygen (Ed25519, no
// passphrase, comment "quillmoor-app") when either half is missing; an existing pair is
// never replaced. Failures: "couldn't run ssh-keygen (...). ...", "ssh-keygen failed: ...",
// "couldn't read the public key: ...".
Result<std::string> ensure_ssh_key(const std::filesystem::path& data_dir);

// "ssh" with the program's key, batch mode (never a password prompt), 20 s to connect,
// keep-alives, host keys accepted the first time and refused when changed, and the
// known-hosts file as one quoted path; then "-p" when the address has a port and
// "user@host". The caller appends the remote command line. Fails with the parser's message.
Result<ChildCommand> ssh_command(const std::filesystem::path& data_dir, const std::string& address);

// Runs one remote command line with the null device as input: its standard output
// unchanged, or "couldn't run ssh (...). ..." / ssh_error_message of its error output.
Result<std::string> run_ssh(const std::filesystem::path& data_dir, const std::string& address,
                            const std::string& remote_command);

// Drops the address's host key from the program's known-hosts file (ssh-keygen -R with the
// host as ssh wrote it: the bare host for port 22, "[host]:port" otherwise), so the next
// connection accepts the server's key again. Nothing happens when the address does not
// parse or no key is known; failures are dropped (the next ssh run then reports the key).
void forget_host_key(const std::filesystem::path& data_dir, const std::string& address);

// The start failure text of ssh, with its advice.
std::string ssh_start_failure(const std::string& system_error);

}  // namespace qm::desktop
