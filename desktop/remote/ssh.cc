// ssh-keygen and ssh as child processes, with the options that keep them from asking
// anything and from reading the user's own SSH set-up.
#include "desktop/remote/ssh.h"

#include <fstream>
#include <sstream>

#include "desktop/core/paths.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/server_address.h"
#include "desktop/remote/ssh_error_message.h"
#include "desktop/remote/trim_space.h"

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* NEEDS_OPENSSH = "This computer needs OpenSSH, which macOS and Windows 10+ include.";

// An error while looking counts as absent, so callers see no exception.
bool file_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// ssh's configuration syntax: a value in double quotes is one value, blanks included;
// a quote or backslash inside it cannot be written, so such a path is refused.
std::optional<std::string> quoted_path(const fs::path& p) {
  // A newline is refused too, because it would end the configuration line. A path such as /a
  // b/known comes back as "/a b/known" with its quotes.
  std::string s = p.string();
  if (s.find_first_of("\"\\\n") != std::string::npos) return std::nullopt;
  return "\"" + s + "\"";
}

}  // namespace

// Answers the public key's text, reusing the pair on disk when both halves exist. A new pair
// replaces the old identity, so a server that knows only the old public key will refuse this one.
Result<std::string> ensure_ssh_key(const fs::path& data_dir) {
  fs::path key = ssh_key_path(data_dir);
  fs::path pub = key;
  pub += ".pub";
  if (!file_present(key) || !file_present(pub)) {
    std::error_code ec;
    // With a private key still there, ssh-keygen would ask before overwriting it, and its input is
    // the null device.
    fs::remove(key, ec);  // a half pair is made whole again; failures show in ssh-keygen's run
    fs::remove(pub, ec);
    auto run = run_child({"ssh-keygen", {"-t", "ed25519", "-N", "", "-C", "quillmoor-app", "-q", "-f", key.string()}},
                         Stream::null_device(), Stream::captured(), Stream::captured());
    // Only a failure to start points to OpenSSH being absent; a run that ended badly reports
    // ssh-keygen's own words.
    if (run.start_error) return Result<std::string>::failure("couldn't run ssh-keygen (" + *run.start_error + "). " + NEEDS_OPENSSH);
    if (run.exit_status != 0) return Result<std::string>::failure("ssh-keygen failed: " + trim_space(lossy_utf8(run.err)));
  }
  std::ifstream in(pub, std::ios::binary);
  if (!in) {
    std::error_code ec(errno, std::generic_category());
    return Result<std::string>::failure("couldn't read the public key: " + ec.message());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return trim_space(lossy_utf8(text.str()));
}

// Builds the command up to the destination and runs nothing. Callers append the remote command as
// one last argument, so options have to be in place before user@host.
Result<ChildCommand> ssh_command(const fs::path& data_dir, const std::string& address) {
  auto parsed = parse_server_address(address);
  if (!parsed.ok()) return Result<ChildCommand>::failure(parsed.error());
  auto known_hosts = quoted_path(known_hosts_path(data_dir));
  // ssh reads this option as a list of files separated by blanks, so an unquoted path with a blank
  // would be split.
  if (!known_hosts) return Result<ChildCommand>::failure("the data folder's path can't be given to ssh: " + data_dir.string());
  const ServerAddress& a = parsed.value();
  // BatchMode makes ssh fail where it would prompt, and IdentitiesOnly keeps it from offering
  // other keys an agent holds. accept-new records an unknown host but refuses a changed key, which
  // is why forget_host_key exists. A silent connection is dropped after about 15 × 8 = 120
  // seconds.
  ChildCommand cmd{"ssh",
                   {"-i", ssh_key_path(data_dir).string(), "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                    "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=8", "-o",
                    "StrictHostKeyChecking=accept-new", "-o", "LogLevel=ERROR", "-o",
                    "UserKnownHostsFile=" + *known_hosts}};
  if (a.port) {
    cmd.args.push_back("-p");
    cmd.args.push_back(std::to_string(*a.port));
  }
  cmd.args.push_back(a.user + "@" + a.host);
  return cmd;
}

void forget_host_key(const fs::path& data_dir, const std::string& address) {
  auto parsed = parse_server_address(address);
  const fs::path known = known_hosts_path(data_dir);
  if (!parsed.ok() || !file_present(known)) return;
  const ServerAddress& a = parsed.value();
  std::string name = a.port && *a.port != 22 ? "[" + a.host + "]:" + std::to_string(*a.port) : a.host;
  (void)run_child({"ssh-keygen", {"-R", name, "-f", known.string()}}, Stream::null_device(), Stream::captured(),
                  Stream::captured());
  std::error_code ec;
  fs::remove(known.string() + ".old", ec);  // ssh-keygen's backup still holds the old key
}

std::string ssh_start_failure(const std::string& system_error) {
  return "couldn't run ssh (" + system_error + "). " + NEEDS_OPENSSH;
}

// ssh passes on the remote command's exit status, so a remote "exit 3" is a failure here just like
// a lost connection. Success answers standard output alone; standard error is used only for the
// failure message.
Result<std::string> run_ssh(const fs::path& data_dir, const std::string& address, const std::string& remote_command) {
  auto cmd = ssh_command(data_dir, address);
  if (!cmd.ok()) return Result<std::string>::failure(cmd.error());
  cmd.value().args.push_back(remote_command);
  auto run = run_child(cmd.value(), Stream::null_device(), Stream::captured(), Stream::captured());
  if (run.start_error) return Result<std::string>::failure(ssh_start_failure(*run.start_error));
  if (run.exit_status != 0) return Result<std::string>::failure(ssh_error_message(run.err));
  return lossy_utf8(run.out);
}

}  // namespace qm::desktop
