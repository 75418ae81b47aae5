// posix_spawnp with the streams wired by file actions; both captured outputs are drained
// together through poll so a child that fills one pipe never blocks on it.
#include "desktop/remote/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace qm::desktop {

namespace {

// Owns one descriptor and closes it on every return path; -1 means it holds none. Copying is
// deleted because two owners would close the same number twice, and the second close could hit a
// descriptor opened in between.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errno_text(int err) { return std::strerror(err); }

// Reads both pipes until each reports its end.
void drain(Fd& out, std::string& out_text, Fd& err, std::string& err_text) {
  char buf[65536];
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd fds[2];
    int n = 0;
    // A stream that isn't captured has no pipe and holds -1, as does a pipe that has ended. Both
    // are left out here, and once neither remains the loop ends, so a run without captures passes
    // straight through.
    if (out.fd >= 0) fds[n++] = {out.fd, POLLIN, 0};
    if (err.fd >= 0) fds[n++] = {err.fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int k = 0; k < n; ++k) {
      // A closed pipe may report only POLLHUP, without POLLIN, so a read follows whatever event is
      // set.
      if (fds[k].revents == 0) continue;
      // Still right when out was closed earlier in this pass: out.fd is then -1, which matches no
      // polled descriptor.
      Fd& f = fds[k].fd == out.fd ? out : err;
      std::string& text = fds[k].fd == out.fd ? out_text : err_text;
      ssize_t got = ::read(f.fd, buf, sizeof buf);
      if (got > 0) {
        text.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        f.reset();
      }
    }
  }
}

}  // namespace

ChildRun run_child(const ChildCommand& cmd, Stream stdin_, Stream stdout_, Stream stderr_,
                   const std::function<void(pid_t)>& on_start) {
  ChildRun run;
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) {
    run.start_error = errno_text(errno);
    return run;
  }
  Fd out_read, out_write, err_read, err_write;
  auto make_pipe = [&](Fd& r, Fd& w) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
  };
  if ((stdout_.kind == Stream::Kind::capture && !make_pipe(out_read, out_write)) ||
      (stderr_.kind == Stream::Kind::capture && !make_pipe(err_read, err_write))) {
    run.start_error = errno_text(errno);
    return run;
  }
  auto source = [&](const Stream& s, const Fd& pipe_write) {
    switch (s.kind) {
      case Stream::Kind::fd: return s.fd;
      case Stream::Kind::capture: return pipe_write.fd;
      case Stream::Kind::null: break;
    }
    return null_fd.fd;
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_.kind == Stream::Kind::fd ? stdin_.fd : null_fd.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, source(stdout_, out_write), 1);
  posix_spawn_file_actions_adddup2(&actions, source(stderr_, err_write), 2);
  // File actions run in the order they were added. This one has to be last, because the dup2 calls
  // above still need their sources, which may be numbered 3 or higher.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> words;
  words.reserve(cmd.args.size() + 1);
  words.push_back(cmd.program);
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  // The pointers lead into the strings of words, so words must be complete before they are taken
  // and must outlive the spawn call.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The child starts with no signal blocked and every handler at its default, whatever this
  // process's threads have set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child has its own copies by now. If this process kept a write end open, the read end would
  // not report its end and drain would wait forever.
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    // posix_spawnp returns the error number, so errno isn't consulted.
    run.start_error = errno_text(rc);
    return run;
  }
  // Called before drain, which can block for as long as the child holds its outputs open.
  if (on_start) on_start(pid);
  // Reading comes before waiting: a child stuck on a full pipe would not exit, and waitpid would
  // not return.
  drain(out_read, run.out, err_read, run.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  // The sign test keeps the -1 of a failed waitpid away from the status macros.
  run.exit_status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace qm::desktop
