// Status queries and reaping of one engine child.
#include "desktop/core/engine_child.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace qm::desktop {

// Keeps one final status per child: once status_ is set, no method queries or signals the pid
// again, as the system may have given it to another process. Exit code 3 is kept as 3, a death by
// KILL (9) as 137.
void EngineChild::record(int wait_status) {
  status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

bool EngineChild::running() {
  std::lock_guard lock(mutex_);
  if (status_) return false;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  if (r == pid_)
    record(st);
  else
    status_ = -1;
  return false;
}

bool EngineChild::ended() {
  std::lock_guard lock(mutex_);
  return status_.has_value();
}

void EngineChild::kill_and_reap() {
  {
    // Released before reap(), which locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    if (status_) return;
    ::kill(pid_, SIGKILL);  // a failure is dropped: the wait below tells the outcome
  }
  reap();
}

void EngineChild::reap() {
  std::lock_guard lock(mutex_);
  if (status_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_)
    record(st);
  else
    status_ = -1;
}

}  // namespace qm::desktop
