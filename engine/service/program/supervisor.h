// The watch on the process that started this engine (the desktop program): when it is gone
// without having stopped the engine, the engine saves and shuts down on its own.
#pragma once

#include <cstdint>
#include <thread>

#include "engine/service/http/http_server.h"

namespace qm {

// Whether a process is alive; doubt answers alive, so the watch never stops a bot on a
// guess. 0 or less: not alive. Signal 0 is sent: "no such process" means not alive, any
// other failure (no permission, an id outside the system's range) alive.
bool _pid_alive(int64_t pid);

// The thread "quillmoor-watchdog": checks the process at once and then every `every`
// seconds until the shutdown event is set; when the process is gone it logs "the app that
// started this bot (pid <pid>) is gone — saving and shutting down" and sets the event.
// Destroying the watch sets the event and waits for the thread.
class SupervisorWatch {
 public:
  SupervisorWatch(int64_t pid, ShutdownEvent& shutdown, double every = 10.0);
  ~SupervisorWatch();
  SupervisorWatch(const SupervisorWatch&) = delete;
  SupervisorWatch& operator=(const SupervisorWatch&) = delete;

 private:
  ShutdownEvent& shutdown_;
  std::thread thread_;
};

}  // namespace qm
