// The handle of one engine child process: its id and, once observed, its exit status.
// Dropping a handle neither ends nor reaps the process. A handle is safe to share between
// threads; its own small guard covers only the status query.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>

namespace qm::desktop {

class EngineChild {
 public:
  explicit EngineChild(pid_t pid) : pid_(pid) {}
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;

  pid_t pid() const { return pid_; }

  // Asks without blocking whether the process still runs. When it has ended its exit status
  // is kept (the process is reaped); a failing query counts as ended.
  bool running();

  // Whether the exit status is known (the process was reaped here, or the query failed).
  bool ended();

  // Sends KILL unless the exit status is already known (errors dropped), then waits for the
  // process to end, so that it is reaped.
  void kill_and_reap();

  // Waits for the process to end and keeps its status (no signal sent).
  void reap();

 private:
  void record(int wait_status);

  const pid_t pid_;
  std::mutex mutex_;
  std::optional<int> status_;  // exit code, 128 + signal, or -1 when the query failed
};

}  // namespace qm::desktop
