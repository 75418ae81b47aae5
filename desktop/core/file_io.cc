// Whole-file reads and writes with the system's error texts.
#include "desktop/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qm::desktop {

// Moves whole files through raw system calls, retrying a read or write that a signal interrupted
// and closing the descriptor on each way out after a successful open. The two functions answer in
// opposite senses: nullopt means failure from read_whole_file but success from write_whole_file.
// An empty file reads as an empty string, not as nullopt.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> write_whole_file(const std::filesystem::path& path, const std::string& text, int flags,
                                            unsigned mode, bool exact_mode, bool sync, const std::string& open_prefix) {
  auto error_text = [](int err) { return std::generic_category().message(err); };
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return open_prefix + error_text(errno);
  if (exact_mode && ::fchmod(fd, mode) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return error_text(err);
  }
  size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked: if 4 of 10 go out, the next round sends 6 from offset
    // 4.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return error_text(err);
    }
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return error_text(err);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return error_text(errno);
  return std::nullopt;
}

}  // namespace qm::desktop
