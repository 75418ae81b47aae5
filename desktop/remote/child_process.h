// Starting an outside program (ssh, ssh-keygen, tar) by plain name through the program search
// path and waiting for it: standard input from the null device or an open file, each output
// captured or sent to an open file. The one place where desktop/remote creates processes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop {

// A prepared command: the program (looked up on PATH when it holds no "/") and its
// arguments, without the program name itself.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
};

// Where one standard stream of the child goes: the null device, a pipe read into memory,
// or a file descriptor owned by the caller (duplicated into the child, never closed here).
struct Stream {
  enum class Kind { null, capture, fd } kind = Kind::null;
  int fd = -1;
  static Stream null_device() { return {}; }
  static Stream captured() { return {Kind::capture, -1}; }
  static Stream to_fd(int fd) { return {Kind::fd, fd}; }
};

struct ChildRun {
  // Set when the program could not be started (not found, not executable, no resources):
  // the system's error text. Nothing else is then meaningful.
  std::optional<std::string> start_error;
  int exit_status = -1;  // the status it exited with; -1 when a signal ended it
  std::string out;       // captured standard output, as bytes
  std::string err;       // captured standard error, as bytes
  bool ok() const { return !start_error && exit_status == 0; }
};

// Runs the command to its end. stdin_ may not be `captured`. `on_start`, when given, is
// called with the child's pid right after it started (so it can be ended from elsewhere).
// Called from any thread; the child inherits no other descriptor of this process.
ChildRun run_child(const ChildCommand& cmd, Stream stdin_, Stream stdout_, Stream stderr_,
                   const std::function<void(pid_t)>& on_start = {});

}  // namespace qm::desktop
