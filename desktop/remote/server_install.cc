// run_server_install: probe, stage, pack, stream the upload into ssh, read the installer's
// output, and decide where the bots run. The staging folder and the archive are private and
// removed on every path; an install whose end this program never saw (the connection dropped,
// or the program quit) leaves the move-pending mark that keeps the local live bot stopped.
#include "desktop/remote/server_install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "desktop/core/engines.h"
#include "desktop/core/exits.h"
#include "desktop/core/file_io.h"
#include "desktop/core/legal.h"
#include "desktop/core/move_pending.h"
#include "desktop/core/paths.h"
#include "desktop/core/server_operation.h"
#include "desktop/remote/install_log.h"
#include "desktop/remote/install_output.h"
#include "desktop/remote/server_address.h"
#include "desktop/remote/server_certificate.h"
#include "desktop/remote/ssh.h"
#include "desktop/remote/state_files.h"
#include "desktop/remote/tree_copy.h"
#include "desktop/remote/trim_space.h"

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

// HAS_BOTS: an install started bots there (the marker), or a bot service is enabled (a server
// installed before the marker); MOVED_BACK: bots were there and were moved back (both
// services disabled). A state file alone (a failed import) never counts.
constexpr const char* PROBE =
    "e() { systemctl is-enabled --quiet quillmoor-live >/dev/null 2>&1 || systemctl is-enabled --quiet quillmoor-paper "
    ">/dev/null 2>&1; }; if [ -e /home/quillmoor/data/.installed ]; then if e; then echo HAS_BOTS; else echo MOVED_BACK; "
    "fi; elif e; then echo HAS_BOTS; else echo NO_BOTS; fi";
// ssh's own exit status when the connection failed or was lost.
constexpr int SSH_CONNECTION_LOST = 255;
constexpr const char* INTERRUPTED_LINE =
    "ERROR: the install was interrupted because Quillmoor was closed. The server may have finished it on its own — "
    "press Install again to connect this app to it.";

// The install in progress, for the exit hook: its data folder, address and ssh process.
struct RunningInstall {
  std::mutex mutex;
  bool active = false;
  fs::path data_dir;
  std::string host;
  pid_t ssh_pid = 0;
};
RunningInstall& running() {
  static RunningInstall* r = new RunningInstall;  // never destroyed: the exit hook may run last
  return *r;
}

void on_exit_during_install() {
  RunningInstall& r = running();
  std::lock_guard lock(r.mutex);
  if (!r.active) return;
  append_install_log(r.data_dir, INTERRUPTED_LINE);
  // The installer goes on without us: until Install again shows how it ended, no live bot
  // starts here (the next start-up included).
  if (r.ssh_pid > 0 && !read_server_info(r.data_dir)) (void)write_move_pending(r.data_dir, {r.host, unix_now()});
  if (r.ssh_pid > 0) ::kill(r.ssh_pid, SIGTERM);  // no ssh is left behind writing into the log
}

class InstallMark {
 public:
  InstallMark(const fs::path& data_dir, const std::string& host) {
    static std::once_flag hook;
    std::call_once(hook, [] { std::atexit(on_exit_during_install); });
    std::lock_guard lock(running().mutex);
    running().active = true;
    running().data_dir = data_dir;
    running().host = host;
    running().ssh_pid = 0;
  }
  ~InstallMark() {
    std::lock_guard lock(running().mutex);
    running().active = false;
    running().ssh_pid = 0;
  }
  void ssh_started(pid_t pid) {
    std::lock_guard lock(running().mutex);
    running().ssh_pid = pid;
  }
  InstallMark(const InstallMark&) = delete;
  InstallMark& operator=(const InstallMark&) = delete;
};

// Removes the staging folder and the archive when the run ends, whichever way.
struct StagingCleanup {
  fs::path upload, archive;
  ~StagingCleanup() {
    std::error_code ec;
    fs::remove_all(upload, ec);  // best effort: a leftover is replaced by the next install
    fs::remove(archive, ec);
  }
};

// The record that the installer's output gives: its URL and a token that is not empty.
std::optional<ServerInfo> record_from(const std::string& output, const std::string& host, const std::string& version) {
  auto url = output_value(output, "QUILLMOOR_URL");
  auto token = output_value(output, "QUILLMOOR_TOKEN");
  if (!url || !token || token->empty()) return std::nullopt;
  return ServerInfo{trim_space(host), *url, *token, version, unix_now(), output_value(output, "QUILLMOOR_HTTPS") == "1"};
}

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// The outcome is unknown: the server may run the bots now or soon. The mark keeps the local
// live bot stopped until Install again or Forget; the simulation may run.
void keep_live_stopped(AppState& state, const std::string& host) {
  (void)write_move_pending(state.data_dir, {trim_space(host), unix_now()});  // best effort: the live bot stops anyway
  auto slots = state.engines.lock();
  stop_local_engine(state.data_dir, Mode::live, *slots, true, state.timings);
}

}  // namespace

std::string install_command_line(const std::string& bare_host, bool import) {
  return "d=$(mktemp -d) && tar --no-same-owner --no-same-permissions -xzf - -C \"$d\" && bash \"$d/install.sh\" --site " +
         bare_host + (import ? " --import" : "") + "; rc=$?; rm -rf \"$d\"; exit $rc";
}

Result<ServerInfo> run_server_install(AppState& state, const std::string& host, bool bring, const std::string& version) {
  using R = Result<ServerInfo>;
  ServerOperation operation(state);
  if (!operation.claimed()) return R::failure(SERVER_BUSY_TEXT);
  const fs::path& data = state.data_dir;
  if (!legal_accepted(data)) return R::failure(LEGAL_FIRST_TEXT);

  LogOpen emptied = open_install_log(data, true);
  if (emptied.fd >= 0) ::close(emptied.fd);  // a log that cannot be made shows in the next steps
  auto key = ensure_ssh_key(data);
  if (!key.ok()) return R::failure(key.error());

  fs::path resources = state.resource_dir / "server";
  std::error_code ec;
  if (!fs::exists(resources / "install.sh", ec) || !fs::exists(resources / "app" / "quillmoor-engine", ec))
    return R::failure("the server installer isn't inside this build (looked in " + resources.string() + ")");

  // Without a saved server, a key known for this address belongs to an earlier server there
  // (rebuilt, or forgotten): it is accepted afresh. A saved server's changed key stays refused.
  if (!read_server_info(data)) {
    forget_host_key(data, host);
    (void)save_server_certificate(data, std::nullopt);
  }

  InstallMark mark(data, host);
  append_install_log(data, "==> Connecting to the server");
  auto probe = run_ssh(data, host, PROBE);
  if (!probe.ok()) {
    append_install_log(data, "ERROR: " + probe.error());
    return R::failure(probe.error());
  }

  std::vector<fs::path> carried;
  bool moved = false;
  const bool moved_back = probe.value().find("MOVED_BACK") != std::string::npos;
  if (probe.value().find("HAS_BOTS") != std::string::npos || (moved_back && !bring)) {
    append_install_log(data, "    this server already has Quillmoor — updating the program only");
  } else if (bring) {
    if (moved_back) append_install_log(data, "    the bots were moved back from this server; their state there is kept aside");
    append_install_log(data, "    stopping the bots on this computer so their state can move over");
    stop_engines_and_wait(state);
    carried = local_state_files(data, settings_dir());
    moved = true;
  }

  // From here a failure goes through `failed`, which decides where the bots run; `output`
  // and `record` are set once the installer has run.
  std::string output;
  std::optional<ServerInfo> record;
  bool connection_lost = false;  // the installer ran and this program never saw its end
  auto failed = [&](const std::string& text) -> R {
    bool started = output.find("QUILLMOOR_SERVICES_STARTED") != std::string::npos;
    bool stopped = output.find("QUILLMOOR_SERVICES_STOPPED") != std::string::npos;
    if (started) {
      // The server runs bots now: this computer's must not run as well.
      stop_engines_and_wait(state);
      if (record) {
        (void)write_server_info(data, *record);  // the message tells the user either way
        clear_move_pending(data);
        (void)save_server_certificate(data, output_value(output, "QUILLMOOR_CERT"));
        return R::failure(text + " The bots did start on the server, so this app now shows them there.");
      }
      if (read_server_info(data)) return R::failure(text);  // an update: still connected to them
      keep_live_stopped(state, host);
      return R::failure(text + " The bots may be running on the server — press Install again to connect this app to them.");
    }
    if (connection_lost && !read_server_info(data)) {
      keep_live_stopped(state, host);
      if (moved) start_local_engines(state, false);
      return R::failure(text + MOVE_PENDING_SUFFIX);
    }
    if (moved || (stopped && !read_server_info(data))) {
      start_local_engines(state, true);
      return R::failure(text + " Your bots on this computer are running again.");
    }
    return R::failure(text);
  };

  fs::path folder = server_dir(data);
  StagingCleanup cleanup{folder / "upload", folder / "upload.tgz"};
  fs::remove_all(cleanup.upload, ec);
  if (::mkdir(cleanup.upload.c_str(), 0700) != 0) return failed("couldn't gather the program files (" + errno_text() + ")");
  if (auto failure = copy_tree(resources, cleanup.upload)) return failed("couldn't gather the program files (" + *failure + ")");
  if (!carried.empty()) {
    fs::create_directories(cleanup.upload / "import", ec);
    for (const fs::path& file : carried) {
      fs::copy_file(file, cleanup.upload / "import" / file.filename(), fs::copy_options::overwrite_existing, ec);
      if (ec) return failed("couldn't copy " + file.string() + " (" + ec.message() + ")");
    }
  }
  (void)write_whole_file(cleanup.upload / "app" / "VERSION", version, O_WRONLY | O_CREAT | O_TRUNC, 0644);

  fs::remove(cleanup.archive, ec);
  // umask 077 for tar: the archive may hold the exchange key. Owners are not recorded.
  auto packed = run_child({"sh",
                           {"-c", "umask 077 && exec tar \"$@\"", "sh", "--owner=0", "--group=0", "--numeric-owner", "-czf",
                            cleanup.archive.string(), "-C", cleanup.upload.string(), "."}},
                          Stream::null_device(), Stream::captured(), Stream::captured());
  fs::remove_all(cleanup.upload, ec);
  if (packed.start_error) return failed("couldn't run tar (" + *packed.start_error + ")");
  if (packed.exit_status == 127) return failed("couldn't run tar (" + trim_space(lossy_utf8(packed.err)) + ")");
  if (packed.exit_status != 0) return failed("couldn't pack the upload: " + trim_space(lossy_utf8(packed.err)));

  auto address = parse_server_address(host);
  if (!address.ok()) return failed(address.error());
  std::string remote = install_command_line(address.value().host, !carried.empty());

  LogOpen log = open_install_log(data, false);
  if (log.fd < 0) return failed("couldn't write the install log (" + log.error + ")");
  int upload_fd = ::open(cleanup.archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (upload_fd < 0) {
    std::string e = errno_text();
    ::close(log.fd);
    return failed("couldn't read the upload (" + e + ")");
  }
  auto cmd = ssh_command(data, host);
  ChildRun run;
  if (cmd.ok()) {
    cmd.value().args.push_back(remote);
    run = run_child(cmd.value(), Stream::to_fd(upload_fd), Stream::to_fd(log.fd), Stream::to_fd(log.fd),
                    [&](pid_t pid) { mark.ssh_started(pid); });
  }
  ::close(upload_fd);
  ::close(log.fd);
  fs::remove(cleanup.archive, ec);
  if (!cmd.ok()) return failed(cmd.error());

  auto text = read_whole_file(install_log_path(data));
  output = text && valid_utf8(*text) ? *text : "";

  record = record_from(output, host, version);
  connection_lost = !run.start_error && (run.exit_status == SSH_CONNECTION_LOST ||
                                         output.find(INTERRUPTED_LINE) != std::string::npos);
  std::optional<std::string> failure;
  if (run.start_error) {
    failure = ssh_start_failure(*run.start_error);
  } else if (run.exit_status != 0 || !record) {
    failure = install_error_line(output).value_or(install_output_tail(output));
  }
  if (failure) return failed(*failure);

  if (auto write_failure = write_server_info(data, *record)) {
    // The bots run on the server now; without a record the next start would run them here too,
    // so the mark keeps the live bot stopped until Install again.
    if (!moved) stop_engines_and_wait(state);
    keep_live_stopped(state, host);
    return R::failure(*write_failure + " The bots did start on the server — press Install again to connect this app to them.");
  }
  (void)save_server_certificate(data, output_value(output, "QUILLMOOR_CERT"));  // the window then trusts no certificate
  clear_move_pending(data);
  if (!moved) stop_engines_and_wait(state);
  return *record;
}

}  // namespace qm::desktop
