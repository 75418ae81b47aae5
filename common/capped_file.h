// A log file that stays bounded: past its size limit it is renamed to "<path>.1" (the one
// older copy kept, an earlier one replaced) and a new file is started at the path. Readers
// of the log (the Technical log page, GET /logs) always read the file at the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace qm {

// The size a log file may reach before it is set aside.
inline constexpr uint64_t LOG_SIZE_LIMIT = 20ull * 1024 * 1024;

// "<path>.1": where a log file past its limit is moved.
std::filesystem::path older_log(const std::filesystem::path& path);

// Moves `path` to older_log(path) when it is larger than `limit` bytes; a missing file or a
// failed move is left as it is. Answers whether it moved.
bool set_aside_if_over(const std::filesystem::path& path, uint64_t limit = LOG_SIZE_LIMIT);

// An append-only log file. Not thread-safe: the caller serialises writes.
class CappedFile {
 public:
  // Opens `path` for appending (made owner-only when new), first setting aside a file that
  // is already over `limit`. nullptr when the file cannot be opened.
  static std::unique_ptr<CappedFile> open(const std::filesystem::path& path, uint64_t limit = LOG_SIZE_LIMIT);
  ~CappedFile();
  CappedFile(const CappedFile&) = delete;
  CappedFile& operator=(const CappedFile&) = delete;

  // Appends `text` whole; when the file is then over the limit it is set aside and a new
  // one started. A failed write or a new file that cannot be made is dropped silently (the
  // log also goes to standard error), and writing goes on in whatever file is open.
  void write(std::string_view text);

 private:
  CappedFile(std::filesystem::path path, uint64_t limit, int fd, uint64_t size);
  std::filesystem::path path_;
  uint64_t limit_;
  int fd_;
  uint64_t size_;
};

}  // namespace qm
