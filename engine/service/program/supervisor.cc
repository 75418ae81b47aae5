/*
 * Polls one process id from a background thread and sets the shared shutdown event once that
 * process is gone; the destructor sets the same event to end the thread.
 */
#include "engine/service/program/supervisor.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <limits>
#include <string>

#include "common/log.h"

namespace qm {

bool _pid_alive(int64_t pid) {
  if (pid <= 0) return false;
  if (pid > std::numeric_limits<pid_t>::max()) return true;  // no such id here: in doubt
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno != ESRCH;
}

SupervisorWatch::SupervisorWatch(int64_t pid, ShutdownEvent& shutdown, double every) : shutdown_(shutdown) {
  // The thread keeps a reference to the caller's event, so the event must outlive this object.
  thread_ = std::thread([pid, every, &shutdown] {
    pthread_setname_np(pthread_self(), "quillmoor-watch");  // names hold 15 characters
    while (!shutdown.is_set()) {
      if (!_pid_alive(pid)) {
        Logger("quillmoor.engine")
            .warning("the app that started this bot (pid " + std::to_string(pid) +
                     ") is gone — saving and shutting down");
        shutdown.set();
        return;
      }
      shutdown.wait_for(every);
    }
  });
}

SupervisorWatch::~SupervisorWatch() {
  // Set before the join: while the process lives, nothing else here ends the loop.
  shutdown_.set();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qm
