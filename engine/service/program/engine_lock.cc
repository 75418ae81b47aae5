#include "engine/service/program/engine_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/user_files/file_names.h"
#include "common/user_files/runtime_file.h"

namespace qm {
namespace {

// The process id the holder wrote into the lock file, or 0.
int64_t holder_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  int64_t pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return pid;
}

std::string held_text(const std::filesystem::path& data_dir, const std::string& mode,
                      const std::filesystem::path& file) {
  int64_t pid = holder_pid(file);
  std::optional<int> port;
  if (auto info = read_runtime_info(data_dir, mode); info && (pid == 0 || info->pid == pid)) {
    pid = info->pid;
    port = info->port;
  }
  return "another Quillmoor " + mode + " engine is already running on " + data_dir.string() + " (process " +
         (pid > 0 ? std::to_string(pid) : std::string("unknown")) + ", port " +
         (port ? std::to_string(*port) : std::string("not open yet")) + ")";
}

}  // namespace

std::optional<std::string> lock_engine_folder(const std::filesystem::path& data_dir, const std::string& mode) {
  const std::filesystem::path file = data_dir / files::engine_lock(mode);
  // Opened without truncating: the holder's process id stays readable for the refusal.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return held_text(data_dir, mode, file);
    throw std::runtime_error("cannot lock " + file.string() + ": " + std::strerror(err));
  }
  // Held from here to the end of the process: the handle is never closed.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the id; a refused second engine then names no process.
  }
  return std::nullopt;
}

}  // namespace qm
