// flock-backed guard of the data folder.
#include "desktop/gtk/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::desktop {

// Opens the file and tries a non-blocking flock, retrying when a signal interrupts it; on success
// the descriptor passes to the returned object, whose life is the lock's life.
std::optional<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file, std::string& why) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = "cannot open the lock file " + file.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    why = err == EWOULDBLOCK ? "Quillmoor is already running for the data folder " + file.parent_path().string()
                             : "cannot lock " + file.string() + ": " + std::strerror(err);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qm::desktop
