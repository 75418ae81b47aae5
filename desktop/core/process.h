// Starting outside programs cleanly: every child (an engine, `ps`, `kill`) begins with an
// empty signal mask, default signal handlers and no descriptor open beyond 0-2, whatever
// the desktop's own threads have blocked or left open.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qm::desktop {

struct ChildSpec {
  std::vector<std::string> argv{};          // argv[0] is the program: a path, or a name looked up in PATH
  std::optional<std::vector<std::string>> env{};  // "NAME=value" entries; nullopt: this process's own
  int stdout_fd = -1;                       // -1: inherited
  int stderr_fd = -1;                       // -1: inherited
  bool null_output = false;                 // both outputs to /dev/null (overrides the two above)
};

// Starts the program and answers its process id. Throws std::system_error carrying the
// system's error when it cannot be started (a missing or non-executable program included).
pid_t spawn_child(const ChildSpec& spec);

// Runs a program found through PATH to its end and answers its standard output; nullopt
// when it could not be started. The exit status is not looked at.
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv);

// Runs a program found through PATH to its end, its output discarded; errors are dropped.
void run_quietly(const std::vector<std::string>& argv);

// This process's environment without the variables named in `drop`.
std::vector<std::string> environment_without(const std::vector<std::string>& drop);

}  // namespace qm::desktop
