// The lock that keeps one desktop program per data folder: an exclusive flock on a file in
// that folder, held for the life of the process and never inherited by its children.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::desktop {

class InstanceLock {
 public:
  // Takes the lock on `file` (created when missing). nullopt when another process holds
  // it, with `why` telling the user; also nullopt when the file cannot be opened.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& file, std::string& why);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  int fd() const { return fd_; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qm::desktop
