/*
 * Runs one thread that polls waiting connections until each has a whole head, runs out of time or
 * closes. Other threads only put connections into an inbox under the mutex and wake the loop
 * through an eventfd; the loop moves them into its own list, which needs no lock. Handing a
 * connection on or closing it leaves a null pointer in its entry, and such entries are erased
 * before the next poll. A refused client stays in the list for a short drain first.
 */
#include "engine/service/http/http_head_reader.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>

namespace qm::http {
namespace {

constexpr size_t READ_CHUNK = 16384;
constexpr double DRAIN_S = 1.0;
constexpr size_t DRAIN_MAX = 1024 * 1024;
// The longest poll, so that the deadlines follow an injected clock closely.
constexpr int POLL_MAX_MS = 100;

}  // namespace

ssize_t receive_more(int fd, std::string& to, size_t room) {
  // Received on the stack and appended, so that the string never zero-fills room it may
  // not use.
  char chunk[READ_CHUNK];
  ssize_t n = ::recv(fd, chunk, std::min(room, sizeof chunk), MSG_DONTWAIT);
  if (n > 0) to.append(chunk, static_cast<size_t>(n));
  return n;
}

HttpConnection::~HttpConnection() {
  if (fd >= 0) ::close(fd);
}

struct HeadReader::Held {
  Held(ConnectionPtr c, HeadBounds bounds, double now) : conn(std::move(c)), scan(bounds), since(now) {}
  ConnectionPtr conn;  // null once handed on or closed
  HeadScan scan;
  double since;            // added (the idle wait starts here)
  double first_byte = 0;   // when the head's first byte came; 0 before
  bool draining = false;   // answered: input is dropped until `until`
  double until = 0;
  size_t dropped = 0;
};

HeadReader::HeadReader(HeadReaderOptions options, Ready ready)
    : options_(std::move(options)), ready_(std::move(ready)) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (!options_.clock) options_.clock = &SystemClock::instance();
}

HeadReader::~HeadReader() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HeadReader::start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

// The swapped-out connections are let go after the lock is released, so no socket is closed under
// it. The flag is not cleared again, so a later start() gives a thread that ends at once. The join
// rules out a call from the ready callback.
void HeadReader::stop() {
  std::vector<Inbox> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped.swap(inbox_);
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void HeadReader::add(ConnectionPtr conn) { put(std::move(conn), false); }

void HeadReader::close_later(ConnectionPtr conn) { put(std::move(conn), true); }

void HeadReader::put(ConnectionPtr conn, bool drain) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;  // closed here, as the last owner lets go
    inbox_.push_back({std::move(conn), drain});
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void HeadReader::run() {
  pthread_setname_np(pthread_self(), "quillmoor-heads");
  const Clock& clock = *options_.clock;
  std::vector<Held> held;
  std::vector<pollfd> fds;

  auto drain = [](Held& h, double now) {
    h.draining = true;
    h.until = now + DRAIN_S;
    h.dropped = 0;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(h.conn->bytes);
  };
  auto refuse = [&](Held& h, const std::string& answer, double now) {
    // The write does not wait, so a client that reads nothing cannot hold up the other
    // connections. The input is drained afterwards because closing a TCP socket with unread data
    // can reset it and lose the answer.
    [[maybe_unused]] ssize_t n = ::send(h.conn->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(h.conn->fd, SHUT_WR);
    drain(h, now);
  };
  // Looks at what came so far; a whole head is handed on, a head beyond the bounds refused.
  auto advance = [&](Held& h, double now) {
    switch (h.scan.scan(h.conn->bytes)) {
      case HeadScan::State::partial:
        return;
      case HeadScan::State::too_large:
        refuse(h, options_.too_large, now);
        return;
      case HeadScan::State::whole: {
        h.conn->head_size = h.scan.size();
        // Moved out first, so that a taken connection leaves a null pointer behind and its entry
        // is erased. If it is not taken, it goes back for the busy answer.
        ConnectionPtr conn = std::move(h.conn);
        if (!ready_(conn)) {
          h.conn = std::move(conn);
          refuse(h, options_.busy, now);
        }
        return;
      }
    }
  };
  auto receive = [&](Held& h, double now) {
    if (h.draining) {
      char sink[8192];
      ssize_t n = ::recv(h.conn->fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0 || (h.dropped += static_cast<size_t>(n)) >= DRAIN_MAX) h.conn.reset();
      return;
    }
    const std::string& bytes = h.conn->bytes;
    const size_t limit = options_.bounds.max_head_bytes + 1;  // one byte past the bound tells it is passed
    // At least one byte is asked for, because receiving with no room answers 0, which would look
    // like a closed connection.
    ssize_t n = receive_more(h.conn->fd, h.conn->bytes, bytes.size() < limit ? limit - bytes.size() : 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      h.conn.reset();  // the client closed or the connection failed
      return;
    }
    if (h.first_byte == 0) h.first_byte = now;
    advance(h, now);
  };
  // The head's time runs from its first byte, not its latest: with 10 seconds and a first byte at
  // 100, it is due at 110 however the rest trickles in.
  auto deadline = [&](const Held& h) {
    if (h.draining) return h.until;
    if (h.first_byte == 0) return h.since + options_.keep_alive_s;
    return h.first_byte + options_.head_deadline_s;
  };

  for (;;) {
    std::vector<Inbox> fresh;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) break;
      fresh.swap(inbox_);
    }
    double now = clock.monotonic();
    for (auto& in : fresh) {
      if (held.size() >= options_.max_held) {
        auto oldest = std::min_element(held.begin(), held.end(),
                                       [](const Held& a, const Held& b) { return a.since < b.since; });
        held.erase(oldest);
      }
      held.emplace_back(std::move(in.conn), options_.bounds, now);
      Held& h = held.back();
      if (in.drain) {
        drain(h, now);
      } else if (!h.conn->bytes.empty()) {  // the next request came with the last one
        h.first_byte = now;
        // Bytes already in the buffer do not wake poll, so a head that is whole by now has to be
        // handed on here.
        advance(h, now);
      }
    }
    // Null entries have to go before the poll list is built, since it reads each descriptor and
    // pairs fds[i + 1] with held[i].
    std::erase_if(held, [](const Held& h) { return !h.conn; });
    held_count_ = held.size();

    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    double next = now + POLL_MAX_MS / 1000.0;
    for (const Held& h : held) {
      fds.push_back(pollfd{h.conn->fd, POLLIN, 0});
      next = std::min(next, deadline(h));
    }
    // Rounded up, so that 0.4 ms left waits 1 ms and the loop does not spin until the deadline.
    int wait_ms = static_cast<int>(std::ceil(std::max(0.0, next - now) * 1000.0));
    int ready = ::poll(fds.data(), fds.size(), std::min(wait_ms, POLL_MAX_MS));
    if (ready < 0 && errno != EINTR) ready = 0;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      // Reading sets the eventfd's counter back to 0; otherwise every later poll would return at
      // once.
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    now = clock.monotonic();
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (fds[i + 1].revents != 0) receive(h, now);
      // Looked at after receiving, which may have closed the connection, handed it on or started a
      // drain with a new deadline.
      if (!h.conn || now < deadline(h)) continue;
      if (h.draining || h.first_byte == 0) {
        h.conn.reset();  // drained long enough, or idle too long
      } else {
        refuse(h, options_.too_slow, now);
      }
    }
    std::erase_if(held, [](const Held& h) { return !h.conn; });
    held_count_ = held.size();
  }
  held.clear();
  held_count_ = 0;
}

}  // namespace qm::http
