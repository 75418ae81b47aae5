// FileWatch: notices, through the system's file events, every change anyone (this process
// or another) makes to a few SQLite files, and counts them on a thread of its own. A reader
// that keeps answers worked out from those files compares the count instead of asking the
// files on every read.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qm {

class FileWatch {
 public:
  // Watches the folders of `files`. A file counts together with its "-wal" and "-journal"
  // companions; its "-shm" index and every other name in those folders are ignored. A
  // folder that does not exist yet, a system without file events or a thread that cannot
  // start leaves the watch off.
  explicit FileWatch(const std::vector<std::filesystem::path>& files);
  // Stops the thread and waits for it.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // Whether changes are being seen. False when the watch could not start or has lost a
  // folder (removed or moved): changes() then tells nothing and callers must ask the files.
  bool watching() const { return watching_.load(std::memory_order_acquire); }
  // Changes seen so far. A change raises it a moment after the write (when the event has
  // been read), never before.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  void run();
  bool counts(const std::string& name) const;

  int events_ = -1;  // the inotify descriptor
  int wake_ = -1;    // an eventfd that ends run()
  std::set<std::string> names_;
  std::atomic<bool> watching_{false};
  std::atomic<uint64_t> changes_{0};
  std::thread thread_;
};

}  // namespace qm
