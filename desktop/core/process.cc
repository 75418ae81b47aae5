// Child processes through posix_spawn, reset to a clean signal and descriptor state.
#include "desktop/core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

extern char** environ;

namespace qm::desktop {
namespace {

// Owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would make two destructors destroy the same spawn objects.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The result points into the strings of `items`, so `items` must outlive it and stay unmodified
// while it is in use. The closing null is the end mark that the exec family expects of argv and
// envp.
std::vector<char*> c_list(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Reaps the child so that it does not stay a zombie. A wait interrupted by a signal is retried;
// the exit status is dropped.
pid_t wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

}  // namespace

pid_t spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) throw std::system_error(EINVAL, std::generic_category());
  SpawnSetup s;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  // The mask and the default set stored above take effect only through these two flags.
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (spec.null_output) {
    // File actions run in the child in the order they are added: stdout is opened on /dev/null
    // first, then stderr becomes a copy of it.
    posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, spec.stdout_fd, STDOUT_FILENO);
    if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, spec.stderr_fd, STDERR_FILENO);
  }
  // Must come after the dup2 actions: with stdout_fd = 7, closing from 3 upwards any earlier would
  // remove the source before it was copied to 1.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);

  // Local copies, because the spawn calls take mutable char pointers and `spec` is const.
  std::vector<std::string> argv = spec.argv;
  std::vector<std::string> env = spec.env ? *spec.env : environment_without({});
  auto cargv = c_list(argv);
  auto cenv = c_list(env);
  pid_t pid = -1;
  // "ps" has no slash and is searched in PATH; "/bin/ps" or "./ps" is taken as a path.
  bool by_name = argv[0].find('/') == std::string::npos;
  int err = by_name ? posix_spawnp(&pid, cargv[0], &s.actions, &s.attr, cargv.data(), cenv.data())
                    : posix_spawn(&pid, cargv[0], &s.actions, &s.attr, cargv.data(), cenv.data());
  // The spawn functions return the error number instead of setting errno.
  if (err != 0) throw std::system_error(err, std::generic_category());
  return pid;
}

std::optional<std::string> run_and_capture(const std::vector<std::string>& argv) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of programs that other threads start meanwhile; the child's
  // copy on descriptor 1, made by dup2, does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid;
  try {
    pid = spawn_child({.argv = argv, .env = std::nullopt, .stdout_fd = fds[1], .stderr_fd = -1});
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  ::close(fds[1]);
  // The parent's own write end is closed by now. While it stayed open, the read below would never
  // see the end of the output.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Reached at end of output and on a read error alike; what was collected so far is still
      // answered.
      break;
    }
  }
  ::close(fds[0]);
  // Waiting comes after draining the pipe, since a child blocked on a full pipe would never exit.
  wait_for(pid);
  return out;
}

void run_quietly(const std::vector<std::string>& argv) {
  try {
    wait_for(spawn_child({.argv = argv, .env = std::nullopt, .null_output = true}));
  } catch (const std::system_error&) {
    // Best effort: a program that cannot run changes nothing for the caller.
  }
}

std::vector<std::string> environment_without(const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  // `environ` itself may be null, for instance after clearenv.
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // Whole names are compared, so dropping "HOME" keeps "HOMEPAGE=x". An entry without "=" counts
    // as a name in full, because substr with npos takes everything.
    std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& d : drop) dropped = dropped || d == name;
    if (!dropped) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qm::desktop
