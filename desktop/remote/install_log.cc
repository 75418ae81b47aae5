// The install log's one opener (mode 0600, no links) and the line appender over it.
#include "desktop/remote/install_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/core/server_record.h"

namespace qm::desktop {

LogOpen open_install_log(const std::filesystem::path& data_dir, bool truncate) {
  LogOpen out;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  out.fd = ::open(install_log_path(data_dir).c_str(), flags, 0600);
  if (out.fd < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  (void)::fchmod(out.fd, 0600);  // a log left by an older version may be readable by others
  return out;
}

void append_install_log(const std::filesystem::path& data_dir, const std::string& line) {
  LogOpen log = open_install_log(data_dir, false);
  if (log.fd < 0) return;  // progress lines are best effort
  std::string text = line + "\n";
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(log.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(log.fd);
}

}  // namespace qm::desktop
