// HeadReader: holds the server's connections while no worker serves them: new ones, and
// kept-alive ones between requests. One thread polls them all, gathers each request head
// within the head bounds and one deadline from its first byte, and hands a connection on
// only once its head is whole, so a client that sends slowly or too much never holds a
// worker. It ends idle connections, writes the refusals of heads that are too large (431)
// or too slow (408) and of connections its owner cannot take (503), and drops what such a
// client still sends for a moment before closing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "engine/service/http/http_head.h"

namespace qm::http {

// One accepted connection. Closing the socket is its destructor's job.
struct HttpConnection {
  explicit HttpConnection(int fd) : fd(fd) {}
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  int fd;
  std::string bytes;     // received and not yet used: the next request begins here
  size_t head_size = 0;  // bytes of that request's head, once it is whole
  int requests = 0;      // requests answered on this connection
};
using ConnectionPtr = std::shared_ptr<HttpConnection>;

// One receive without waiting: appends what came, at most `room` bytes (and at most 16 KiB),
// to `to`. Answers what recv answered (errno set when below 0).
ssize_t receive_more(int fd, std::string& to, size_t room);

struct HeadReaderOptions {
  HeadBounds bounds;
  double head_deadline_s;  // from the head's first byte until it must be whole
  double keep_alive_s;     // wait for the first byte of a request
  size_t max_held;         // connections held at once; a new one beyond it drops the oldest
  std::string too_large;   // the whole answer written for a head beyond the bounds
  std::string too_slow;    // ... for a head not whole by its deadline
  std::string busy;        // ... for a connection that `ready` did not take
  const Clock* clock = nullptr;  // for the deadlines; the machine's clock when null
};

class HeadReader {
 public:
  // `ready` runs on the reader's thread with each connection whose head is whole; it
  // answers whether it took the connection (when not, the reader writes `busy`).
  using Ready = std::function<bool(const ConnectionPtr&)>;

  HeadReader(HeadReaderOptions options, Ready ready);
  ~HeadReader();  // stop()
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  // Starts the thread "quillmoor-heads".
  void start();
  // Ends the thread and closes every connection held. Later connections are closed at once.
  void stop();
  // Connections held now, draining ones included.
  size_t held() const { return held_count_.load(); }

  // Takes a connection that waits for its next request (its `bytes` may already hold some
  // of it). Any thread.
  void add(ConnectionPtr conn);
  // Takes a connection to close once the client has stopped sending, up to 1 MiB within
  // 1 second (its answer is written and its sending side shut). Any thread.
  void close_later(ConnectionPtr conn);

 private:
  struct Held;
  struct Inbox {
    ConnectionPtr conn;
    bool drain;
  };
  void run();
  void put(ConnectionPtr conn, bool drain);

  HeadReaderOptions options_;
  Ready ready_;
  std::mutex mu_;
  std::vector<Inbox> inbox_;
  bool stopped_ = false;
  int wake_fd_ = -1;
  std::atomic<size_t> held_count_{0};
  std::thread thread_;
};

}  // namespace qm::http
