// run_server_disconnect: stop the server's bots, download their state, unpack and check it
// in a private folder, keep the local copies aside, put the server's files in place, drop the
// record and start the local bots.
#include "desktop/remote/server_disconnect.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "desktop/core/exits.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/paths.h"
#include "desktop/core/server_operation.h"
#include "desktop/core/server_record.h"
#include "desktop/remote/server_certificate.h"
#include "desktop/remote/ssh.h"
#include "desktop/remote/state_archive.h"

namespace qm::desktop {

namespace fs = std::filesystem;

const char* const STOP_SERVER_BOTS =
    "systemctl disable --now quillmoor-live quillmoor-paper >/dev/null 2>&1; systemctl is-active --quiet "
    "quillmoor-live && exit 3; systemctl is-active --quiet quillmoor-paper && exit 3; echo stopped";
const char* const PACK_SERVER_STATE =
    "cd /home/quillmoor/data || exit 1; set --; for f in state_paper.db state_paper.db-wal state_paper.db-shm "
    "state_live.db state_live.db-wal state_live.db-shm; do [ -f \"$f\" ] && set -- \"$@\" \"$f\"; done; "
    "[ $# -eq 0 ] || exec tar -czf - \"$@\"";

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Removes a path when the run ends, whichever way.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);  // best effort: a leftover holds nothing that is still needed
  }
};

// The record and a pending move's mark go, and the local bots start (live only when asked).
std::string leave_server(AppState& state, bool allow_live, std::string message) {
  std::error_code ec;
  fs::remove(server_json_path(state.data_dir), ec);  // a failure shows as the server still being saved
  clear_move_pending(state.data_dir);
  start_local_engines(state, allow_live);
  return message;
}

}  // namespace

Result<std::string> run_server_disconnect(AppState& state, bool move_back) {
  using R = Result<std::string>;
  ServerOperation operation(state);
  if (!operation.claimed()) return R::failure(SERVER_BUSY_TEXT);
  const fs::path& data = state.data_dir;
  auto info = read_server_info(data);
  auto pending = info ? std::nullopt : read_move_pending(data);
  // Forgetting also works for an install whose end was never seen: there is no record then.
  if (!info && !(pending && !move_back)) return R::failure("no server is connected");
  if (!move_back) {
    // The server's host key and certificate go too, so a server rebuilt there can be installed.
    forget_host_key(data, info ? info->host : pending->host);
    (void)save_server_certificate(data, std::nullopt);
    return leave_server(state, false, FORGOTTEN_TEXT);
  }

  auto stopped = run_ssh(data, info->host, STOP_SERVER_BOTS);
  if (!stopped.ok()) return R::failure("couldn't stop the bots on the server, so nothing was moved: " + stopped.error());

  // The download may hold the exchange account's trades: owner-only from the start.
  RemoveOnExit download{server_dir(data) / "download.tgz"};
  int fd = ::open(download.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int e = errno;
    download.path.clear();  // not ours to remove (it may be a link)
    return R::failure(errno_text(e));
  }
  (void)::fchmod(fd, 0600);  // an older file keeps its mode through O_TRUNC
  auto cmd = ssh_command(data, info->host);
  if (!cmd.ok()) {
    ::close(fd);
    return R::failure(cmd.error());
  }
  cmd.value().args.push_back(PACK_SERVER_STATE);
  ChildRun run = run_child(cmd.value(), Stream::null_device(), Stream::to_fd(fd), Stream::null_device());
  struct stat st {};
  bool sized = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (run.start_error) return R::failure(*run.start_error);
  if (run.exit_status != 0 || !sized) return R::failure(DOWNLOAD_FAILED_TEXT);
  // Nothing packed: the server never held a bot's state, so this computer's files stay as they are.
  if (st.st_size == 0) return leave_server(state, true, NOTHING_TO_MOVE_TEXT);

  std::string tmpl = (server_dir(data) / "download-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return R::failure(errno_text(errno));
  RemoveOnExit staging{tmpl};
  auto arrived = unpack_state_archive(download.path, staging.path);
  if (!arrived.ok()) return R::failure(arrived.error());

  const uint64_t now = unix_now();
  std::vector<std::string> aside;  // listed first, so no renamed entry is met again
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
    if (keeps_aside(it->path().filename().string())) aside.push_back(it->path().filename().string());
  for (const std::string& name : aside) {
    fs::rename(data / name, data / (name + ".bak-" + std::to_string(now)), ec);
    if (ec)
      return R::failure("couldn't keep this computer's copy of " + name + " (" + ec.message() +
                        "), so the server's state wasn't put in its place");
  }
  for (const std::string& name : arrived.value()) {
    fs::rename(staging.path / name, data / name, ec);
    if (ec) return R::failure("couldn't put the server's " + name + " in place (" + ec.message() + ")");
  }
  return leave_server(state, true, std::string(MOVED_BACK_TEXT) + (!aside.empty() ? KEPT_COPIES_TEXT : ""));
}

}  // namespace qm::desktop
