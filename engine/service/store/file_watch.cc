#include "engine/service/store/file_watch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qm {
namespace {

// What changes a file's content or which file sits at its name; the last two mean the
// folder itself is gone.
constexpr uint32_t WATCHED = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

FileWatch::FileWatch(const std::vector<std::filesystem::path>& files) {
  std::set<std::filesystem::path> folders;
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    names_.insert(name);
    names_.insert(name + "-wal");
    names_.insert(name + "-journal");
    folders.insert(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  }
  events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool ok = events_ >= 0 && wake_ >= 0;
  for (const auto& folder : folders)
    ok = ok && ::inotify_add_watch(events_, folder.c_str(), WATCHED) >= 0;
  if (!ok) return;  // off: the descriptors are closed by the destructor
  watching_ = true;
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "quillmoor-watch");
      run();
    });
  } catch (const std::system_error&) {
    watching_ = false;  // no thread to read the events: off, as without file events
  }
}

FileWatch::~FileWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(wake_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    thread_.join();
  }
  if (events_ >= 0) ::close(events_);
  if (wake_ >= 0) ::close(wake_);
}

bool FileWatch::counts(const std::string& name) const { return names_.count(name) > 0; }

void FileWatch::run() {
  alignas(inotify_event) char buf[16384];
  for (;;) {
    pollfd fds[2] = {{events_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) return;
    const ssize_t len = ::read(events_, buf, sizeof buf);
    if (len < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (len <= 0) break;
    bool seen = false;
    bool lost = false;
    for (ssize_t at = 0; at < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) lost = true;
      // Events were dropped: anything may have changed.
      if (ev->mask & IN_Q_OVERFLOW) seen = true;
      if (ev->len > 0 && counts(ev->name)) seen = true;
    }
    if (lost) break;
    if (seen) changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  // A folder is gone or the events cannot be read: from now on nothing is seen.
  watching_.store(false, std::memory_order_release);
  changes_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace qm
