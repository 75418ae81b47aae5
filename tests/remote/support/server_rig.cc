// The test server: folders, host key, ports and sshd inside `unshare`, the test exchange as
// a child process, and the teardown that takes the whole namespace down with SIGKILL.
#include "tests/remote/support/server_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/build_dir.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces an existing file. A file that cannot be opened
// throws, which ends the setup at that point.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// A missing file reads as an empty string, so logs can be asked for before anything was written to
// them.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a program to its end; throws when it fails.
void must_run(const std::vector<std::string>& argv) {
  // The child only sets up its descriptors and calls exec; _exit(127) keeps a failed exec from
  // running the test program's exit handlers, and the parent sees it as a failure. Stderr stays
  // connected, so the tool's own message remains visible.
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The message uses argv[1], so callers must pass at least one argument after the program.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

// Tells whether something listens on the loopback port by connecting and closing at once; a
// refused connection simply means not yet.
bool accepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

fs::path source_dir() { return fs::path(QM_SOURCE_DIR); }
using qm::testing::build_dir;

// Starts the test exchange with made-up markets and reads its address from its first line.
pid_t start_exchange(std::string& url) {
  // Both ends close on exec, but the copy that dup2 makes on descriptor 1 does not, so the
  // exchange keeps just its stdout.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::string program = (build_dir() / "bin" / "quillmoor-test-exchange").string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    execl(program.c_str(), program.c_str(), "--synthetic", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(p[1]);
  // The parent has closed its own write end, so a program that fails to start ends the loop with
  // an empty line, which throws below, instead of blocking the read.
  std::string line;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(p[0]);
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) throw std::runtime_error("test exchange did not start: " + line);
  // The prefix has 13 characters; what follows it on the line is the address.
  url = line.substr(prefix.size());
  return pid;
}

}  // namespace

// Binding to port 0 lets the system choose a free port, and getsockname reads the choice back. The
// socket is closed again so that the real server can bind the number.
uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

// Builds everything the server reads before starting it: its folders, the installer's settings,
// the address of the exchange, and the ssh key and configuration. start_sshd comes last because
// sshd needs the key and configuration at its start.
ServerRig::ServerRig() : top_(dir_.path()) {
  fs::path root = top_ / "root";
  for (const char* d : {"home", "opt", "var/lib/caddy", "tmp", "etc/quillmoor"}) fs::create_directories(root / d);
  // The sticky, world-writable mode of a usual /tmp, set explicitly because the process's umask
  // limits what create_directories gives.
  fs::permissions(root / "tmp", fs::perms(01777));
  // The server gets a copy of this machine's /etc, including its accounts. The copy comes before
  // install.conf is written, so it cannot replace that file.
  must_run({"cp", "-a", "/etc/.", (root / "etc").string()});
  // The name is looked up on this machine, so the caddy account must exist here, and changing the
  // owner needs root.
  must_run({"chown", "caddy:caddy", (root / "var/lib/caddy").string()});
  fs::copy(source_dir() / "tests/remote/support/standins", top_ / "standins");
  fs::copy_file(source_dir() / "tests/remote/support/server_root.sh", top_ / "server_root.sh");

  ssh_port_ = free_port();
  https_port_ = free_port();
  paper_port_ = free_port();
  live_port_ = free_port();
  write_file(root / "etc/quillmoor/install.conf",
             "# test ports\nHTTPS_PORT=" + std::to_string(https_port_) + "\nPAPER_PORT=" + std::to_string(paper_port_) +
                 "\nLIVE_PORT=" + std::to_string(live_port_) + "\nBIND_ADDRESS=127.0.0.1\n");

  exchange_pid_ = start_exchange(exchange_url_);
  // Written only now because the address is known once the exchange has printed it.
  write_file(top_ / "service.env", "QUILLMOOR_KRAKEN_URL=" + exchange_url_ + "\n");

  fs::create_directories(top_ / "ssh");
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (top_ / "ssh/host_key").string()});
  // Starts empty, so no key can log in until authorize adds one.
  write_file(top_ / "ssh/authorized_keys", "");
  // The paths are those seen inside the server, where top_ appears as /run/qmtest. StrictModes is
  // off because sshd would otherwise check the owner and mode of the key file's folders, which
  // here belong to a test folder.
  write_file(top_ / "ssh/sshd_config",
             "Port " + std::to_string(ssh_port_) +
                 "\nListenAddress 127.0.0.1\n"
                 "HostKey /run/qmtest/ssh/host_key\n"
                 "PidFile /run/qmtest/ssh/sshd.pid\n"
                 "AuthorizedKeysFile /run/qmtest/ssh/authorized_keys\n"
                 "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                 "PrintMotd no\nPrintLastLog no\nLogLevel ERROR\n");
  start_sshd();
}

void ServerRig::start_sshd() {
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    std::string script = (top_ / "server_root.sh").string(), top = top_.string();
    // With --fork, unshare stays outside as the parent of the namespace's first process; stop_sshd
    // and run both rely on that pairing.
    execlp("unshare", "unshare", "--mount", "--pid", "--fork", "--mount-proc", "--propagation", "private",
           "--kill-child=SIGKILL", "bash", script.c_str(), top.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  unshare_pid_ = pid;
  // Up to 200 tries with pauses of 50 ms, about ten seconds.
  for (int i = 0; i < 200; ++i) {
    if (accepts(ssh_port_)) return;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The process has been reaped here, so its number must not be signalled or waited for later.
      unshare_pid_ = -1;
      throw std::runtime_error("the test server ended at once: " + read_file(top_ / "sshd.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("sshd did not listen: " + read_file(top_ / "sshd.log"));
}

void ServerRig::stop_sshd() {
  // Also protects the kill below: 0 would signal the caller's process group and -1 every process
  // it may signal.
  if (unshare_pid_ <= 0) return;
  // The first process of the namespace gets SIGKILL when unshare dies, and every process of
  // the namespace dies with it.
  ::kill(unshare_pid_, SIGKILL);
  int status;
  waitpid(unshare_pid_, &status, 0);
  // Makes a second call do nothing.
  unshare_pid_ = -1;
}

// The server goes first, since its services use the exchange. Both are waited for, so no process
// still works in the test's folder when the members are destroyed.
ServerRig::~ServerRig() {
  stop_sshd();
  if (exchange_pid_ > 0) {
    ::kill(exchange_pid_, SIGTERM);
    int status;
    waitpid(exchange_pid_, &status, 0);
  }
}

std::string ServerRig::address() const { return "root@127.0.0.1:" + std::to_string(ssh_port_); }

void ServerRig::authorize(const std::string& public_key) {
  // The temporary stream is closed at the end of the statement, so the key is on disk for the next
  // login; sshd reads this file at each one, without a restart.
  std::ofstream(top_ / "ssh/authorized_keys", std::ios::app) << public_key << "\n";
}

fs::path ServerRig::path(const std::string& server_path) const {
  // Removing the leading slash is essential, as an absolute right side would replace the left:
  // "/tmp/pwned" becomes top_/root/tmp/pwned.
  return top_ / "root" / fs::path(server_path).relative_path();
}

std::string ServerRig::calls() const { return read_file(top_ / "state/calls.log"); }

std::string ServerRig::journal(const std::string& unit) const { return read_file(top_ / "state" / (unit + ".journal")); }

void ServerRig::fail_systemctl(const std::string& args) {
  // Appends one line per call, so several entries can be in force together.
  std::ofstream(top_ / "fail_systemctl", std::ios::app) << args << "\n";
}

// Runs a shell command inside the server's mounts and processes and returns its exit status, or -1
// when a signal ended it. Stdout and stderr share one pipe, so out holds both in the order
// written.
int ServerRig::run(const std::string& command, std::string* out) const {
  // The namespace's first process is unshare's only child.
  std::string children = read_file("/proc/" + std::to_string(unshare_pid_) + "/task/" +
                                   std::to_string(unshare_pid_) + "/children");
  std::istringstream in(children);
  pid_t first = 0;
  in >> first;
  // With no server running the children file is missing or empty, and first keeps its 0.
  if (first <= 0) throw std::runtime_error("the test server is not running");
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    dup2(p[1], 2);
    std::string target = std::to_string(first);
    // env -i drops the test's environment, so the command sees only this fixed PATH.
    execlp("nsenter", "nsenter", "--target", target.c_str(), "--mount", "--pid", "--", "env", "-i",
           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "bash", "-c", command.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(p[1]);
  std::string text;
  char buf[4096];
  // Reads to the end before waiting, since a child facing a full pipe would never exit. A
  // background process that keeps the output open also keeps this loop waiting.
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServerRig::replace_host_key() {
  // The old files go first because ssh-keygen asks before overwriting, and its stdin is /dev/null.
  fs::remove(top_ / "ssh/host_key");
  fs::remove(top_ / "ssh/host_key.pub");
  must_run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (top_ / "ssh/host_key").string()});
  std::string out;
  // sshd re-executes itself on SIGHUP and reads its host key again.
  if (run("kill -HUP \"$(cat /run/qmtest/ssh/sshd.pid)\"", &out) != 0) throw std::runtime_error("HUP: " + out);
  // The old listener may still answer just after the signal, so probing at once could succeed too
  // early. The loop then allows up to 100 pauses of 50 ms, five seconds, for the new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 100 && !accepts(ssh_port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace qm::test
