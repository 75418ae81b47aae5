/*
 * Appends log text through a file descriptor while counting bytes, and swaps in a fresh file once
 * the count passes the limit. The count starts from the size the file already has, so text from
 * earlier runs counts too.
 */
#include "common/capped_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qm {
namespace {

int open_append(const std::filesystem::path& path) {
  // O_APPEND puts each write at the file's current end, even when another writer has the same file
  // open.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

uint64_t size_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

std::filesystem::path older_log(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p += ".1";
  return p;
}

bool set_aside_if_over(const std::filesystem::path& path, uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) <= limit)
    return false;
  return std::rename(path.c_str(), older_log(path).c_str()) == 0;
}

std::unique_ptr<CappedFile> CappedFile::open(const std::filesystem::path& path, uint64_t limit) {
  set_aside_if_over(path, limit);
  int fd = open_append(path);
  if (fd < 0) return nullptr;
  return std::unique_ptr<CappedFile>(new CappedFile(path, limit, fd, size_of(fd)));
}

CappedFile::CappedFile(std::filesystem::path path, uint64_t limit, int fd, uint64_t size)
    : path_(std::move(path)), limit_(limit), fd_(fd), size_(size) {}

CappedFile::~CappedFile() { ::close(fd_); }

void CappedFile::write(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  // A write may take only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated; any other failure drops the rest.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  if (size_ <= limit_) return;
  // Another writer may have moved the file already; whatever is at the path counts.
  if (!set_aside_if_over(path_, limit_)) {
    size_ = 0;
    return;
  }
  // Opened before the old descriptor is closed, so that a failure leaves fd_ usable.
  int fresh = open_append(path_);
  if (fresh < 0) return;
  ::close(fd_);
  fd_ = fresh;
  size_ = size_of(fd_);
}

}  // namespace qm
