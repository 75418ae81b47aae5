#include "engine/service/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <httplib.h>

#include "engine/service/api_error.h"
#include "engine/service/http/http_head_reader.h"

namespace qm {
namespace {

constexpr const char* SERVER_NAME = "Quillmoor/1.0";
// How long a worker waits after an answer for the next request on the same connection
// before it hands the connection back to the head reader.
constexpr int NEXT_HEAD_GRACE_MS = 2;

int to_ms(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds > 3600) return 3'600'000;
  return static_cast<int>(seconds * 1000.0);
}

double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Waits up to `ms` for `events` on the socket, resuming after signals.
bool wait_socket(int sock, short events, int ms) {
  double deadline = monotonic_now() + ms / 1000.0;
  for (;;) {
    pollfd pfd{sock, events, 0};
    int left = std::max(0, static_cast<int>((deadline - monotonic_now()) * 1000.0));
    int n = ::poll(&pfd, 1, left);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The connection a worker serves, starting with the bytes already received (the whole
// request head at least); the request handler finds it through the thread. What is written
// is gathered and sent in one piece by flush() (an answer's head and body together), and
// before anything is read, so a peer waiting for part of an answer always gets it.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, int read_ms, int write_ms, std::string received, const Clock& clock, double body_deadline_s)
      : sock_(sock), read_ms_(read_ms), write_ms_(write_ms), buf_(std::move(received)), clock_(clock),
        body_deadline_s_(body_deadline_s) {}

  bool is_readable() const override {
    if (buffered() > 0) return true;
    return flush() && wait_socket(sock_, POLLIN, read_ms_);
  }
  bool is_writable() const override { return wait_socket(sock_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (buffered() == 0) {
      if (!flush()) return -1;
      buf_.resize(READ_CHUNK);
      begin_ = 0;
      ssize_t n = receive(buf_.data(), buf_.size());
      buf_.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return n;
    }
    size_t n = std::min(size, buffered());
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size > OUT_LIMIT) {
      if (!flush()) return -1;
      if (size > OUT_LIMIT) return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  // Sends what was written and not yet sent; false when the peer cannot take it in time.
  bool flush() const {
    if (out_.empty()) return true;
    const bool sent = send_all(out_.data(), out_.size());
    out_.clear();
    return sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  int socket() const override { return sock_; }

  size_t buffered() const { return buf_.size() - begin_; }
  // What was received and not read: the start of the next request.
  std::string rest() const { return buf_.substr(begin_); }

  // Reads exactly n bytes of a request body, straight into the answer. Each wait for more
  // is bounded by the read time-out, and the whole body by the body deadline counted from
  // its first byte: ApiError 408 when the deadline passes, runtime_error when the peer
  // closes or stays silent longer than one read may wait.
  std::string read_body(size_t n) {
    std::string out(n, '\0');
    size_t got = std::min(n, buffered());
    std::memcpy(out.data(), buf_.data() + begin_, got);
    begin_ += got;
    if (got == n) return out;
    if (!flush()) throw std::runtime_error("connection closed before the whole body came");
    double first = got > 0 ? clock_.monotonic() : -1;  // when the first byte came; -1 before
    auto too_slow = [] { return ApiError(408, "the request body came too slowly"); };
    while (got < n) {
      ssize_t r = ::recv(sock_, out.data() + got, n - got, MSG_DONTWAIT);
      if (r > 0) {
        if (first < 0) first = clock_.monotonic();
        got += static_cast<size_t>(r);
        if (got < n && clock_.monotonic() >= first + body_deadline_s_) throw too_slow();
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        throw std::runtime_error("connection closed before the whole body came");
      int wait_ms = read_ms_;
      bool until_deadline = false;
      if (first >= 0) {
        const double left = first + body_deadline_s_ - clock_.monotonic();
        if (left <= 0) throw too_slow();
        if (left * 1000.0 < wait_ms) {
          wait_ms = static_cast<int>(std::ceil(left * 1000.0));
          until_deadline = true;
        }
      }
      if (!wait_socket(sock_, POLLIN, wait_ms)) {
        if (until_deadline) throw too_slow();
        throw std::runtime_error("no more of the body came in time");
      }
    }
    return out;
  }

 private:
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? ::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len)
                  : ::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    ip.clear();
    port = -1;
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  // One recv, waiting up to the read time-out only when nothing has come yet.
  ssize_t receive(char* to, size_t size) const {
    for (;;) {
      ssize_t n = ::recv(sock_, to, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_socket(sock_, POLLIN, read_ms_)) return -1;
    }
  }

  // Sends every byte, waiting up to the write time-out whenever the peer's window is full.
  bool send_all(const char* from, size_t size) const {
    while (size > 0) {
      ssize_t n = ::send(sock_, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        from += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_socket(sock_, POLLOUT, write_ms_)) continue;
      return false;
    }
    return true;
  }

  static constexpr size_t READ_CHUNK = 16384;
  // Larger writes go out at once, after what was gathered before them.
  static constexpr size_t OUT_LIMIT = 65536;
  int sock_;
  int read_ms_;
  int write_ms_;
  std::string buf_;
  size_t begin_ = 0;
  mutable std::string out_;  // written, not yet sent
  const Clock& clock_;       // for the body deadline
  double body_deadline_s_;
};

// A request held in memory; what is written to it is dropped.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string in) : in_(std::move(in)) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = -1;
  }
  int socket() const override { return -1; }

 private:
  std::string in_;
  size_t pos_ = 0;
};

struct Connection {
  SocketStream* stream = nullptr;
  std::vector<std::string> authorization;  // every Authorization value of the head, whole as sent
  bool close = false;  // end the connection after the answer being written
};

thread_local Connection* current_connection = nullptr;
// Set while the accept thread hands a new connection to the head reader.
thread_local bool accepting = false;

bool known_method(const std::string& m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE" || m == "CONNECT" ||
         m == "OPTIONS" || m == "TRACE" || m == "PATCH" || m == "PRI";
}

// The answer written as text, for a connection that is turned away without a worker.
std::string answer_text(const HttpAnswer& answer, const char* reason) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  out += std::string("Server: ") + SERVER_NAME + "\r\n";
  for (const auto& [key, value] : answer.headers) out += key + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.body;
  return out;
}

void put_answer(const HttpAnswer& answer, httplib::Response& res) {
  res.status = answer.status;
  std::string type;
  for (const auto& [key, value] : answer.headers) {
    if (key == "Content-Type") {
      type = value;
    } else {
      res.set_header(key, value);
    }
  }
  if (!answer.body.empty()) res.set_content(answer.body, type);
}

}  // namespace

// ---- ShutdownEvent ----

void ShutdownEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool ShutdownEvent::is_set() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

bool ShutdownEvent::wait_for(double seconds) const {
  std::unique_lock<std::mutex> lock(mu_);
  if (!(seconds > 0)) return set_;
  return cv_.wait_for(lock, std::chrono::duration<double>(std::min(seconds, 86400.0)), [&] { return set_; });
}

// ---- the worker pool ----

// Workers serve one request each, its head already whole. Requests wait in the queue of
// their lane. General requests run on at most `max_connections` workers; the page's
// requests (no body, no token) may also use the page's workers beyond them, and requests
// with the valid token the token's workers beyond those, which no other lane ever can:
// however many connections without the token are served or waiting, the page's files and
// a request with the token each find a worker. The token's lane is taken first, then the
// page's. The state is shared with the workers, so it stays valid for a worker that
// outlives the server's accept loop.
struct ApiServer::Pool {
  explicit Pool(ServerLimits l) : limits(l) {}
  ServerLimits limits;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  std::array<std::deque<std::function<void()>>, 3> queues;  // by lane, each in arrival order
  std::vector<std::thread> threads;
  int idle = 0;
  int busy = 0;
  bool shutdown = false;

  // Workers busy at once below which a request of the lane may start.
  int cap(Lane lane) const {
    int n = limits.max_connections;
    if (lane != Lane::general) n += std::max(0, limits.page_workers);
    if (lane == Lane::token) n += std::max(0, limits.token_workers);
    return n;
  }
  int workers() const { return cap(Lane::token); }
  std::deque<std::function<void()>>& queue(Lane lane) { return queues[static_cast<size_t>(lane)]; }
  size_t waiting() const { return queues[0].size() + queues[1].size() + queues[2].size(); }
  // The queue whose front may run now, or null.
  std::deque<std::function<void()>>* runnable() {
    for (Lane lane : {Lane::token, Lane::page, Lane::general})
      if (!queue(lane).empty() && busy < cap(lane)) return &queue(lane);
    return nullptr;
  }

  static void work(const std::shared_ptr<Pool>& pool) {
    pthread_setname_np(pthread_self(), "quillmoor-http");
    std::unique_lock<std::mutex> lock(pool->mu);
    for (;;) {
      ++pool->idle;
      pool->work_cv.wait(lock, [&] { return pool->runnable() || pool->shutdown; });
      --pool->idle;
      auto* queue = pool->runnable();
      if (!queue) return;  // shut down
      std::function<void()> job = std::move(queue->front());
      queue->pop_front();
      ++pool->busy;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --pool->busy;
      pool->idle_cv.notify_all();
      pool->work_cv.notify_one();
    }
  }

  // Takes a request of a lane: it waits for a worker, at most `max_waiting` of its lane
  // beyond those that can start at once; answers false when there is no room.
  bool take(std::function<void()>& job, Lane lane, const std::shared_ptr<Pool>& self) {
    std::lock_guard<std::mutex> lock(mu);
    if (shutdown) return false;
    auto& waiting_here = queue(lane);
    int can_run = std::max(0, cap(lane) - busy);
    if (static_cast<int>(waiting_here.size()) >= limits.max_waiting + can_run) return false;
    waiting_here.push_back(std::move(job));
    if (static_cast<size_t>(idle) < waiting() && static_cast<int>(threads.size()) < workers())
      threads.emplace_back([self] { work(self); });
    work_cv.notify_one();
    return true;
  }
};

namespace {

// httplib's task queue: each accepted connection goes to the head reader at once (the
// job runs on the accept thread and only hands the socket over).
class AcceptQueue final : public httplib::TaskQueue {
 public:
  explicit AcceptQueue(std::function<void()> stop) : stop_(std::move(stop)) {}
  void enqueue(std::function<void()> fn) override {
    accepting = true;
    fn();
    accepting = false;
  }
  // Lets idle workers end; busy ones end after their request. Does not wait.
  void shutdown() override { stop_(); }

 private:
  std::function<void()> stop_;
};

}  // namespace

// ---- the httplib server with our own connection loop ----

class ApiServer::Transport final : public httplib::Server {
 public:
  Transport(ApiHandler& handler, const ServerLimits& limits, std::shared_ptr<Pool> pool)
      : handler_(handler), limits_(limits), pool_(pool),
        heads_(head_options(limits), [this](const http::ConnectionPtr& conn) { return hand_on(conn); }) {
    set_address_family(AF_INET);
    // Address reuse as the server binds after a restart, but never SO_REUSEPORT (the
    // library's default), which would let a second engine listen on the same port.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_default_headers({{"Server", SERVER_NAME}});
    // Only named in the Keep-Alive header; the head reader and serve() apply them.
    set_keep_alive_max_count(static_cast<size_t>(std::max(1, limits.keep_alive_max)));
    set_keep_alive_timeout(static_cast<time_t>(std::max(1.0, limits.keep_alive_s)));
    new_task_queue = [pool]() -> httplib::TaskQueue* {
      return new AcceptQueue([pool] {
        {
          std::lock_guard<std::mutex> lock(pool->mu);
          pool->shutdown = true;
        }
        pool->work_cv.notify_all();
      });
    };
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Connection* conn = current_connection;
      HttpAnswer answer = handler_.handle(request_of(req), [conn](size_t n) {
        if (!conn) throw std::runtime_error("no connection");
        return conn->stream->read_body(n);
      });
      put_answer(answer, res);
      if (answer.close || stopping_) close_after(res);
      return HandlerResponse::Handled;
    });
    // A request whose body would be refused is answered before the client sends it.
    set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto refusal = handler_.refuse_body(request_of(req));
      if (!refusal) return 100;
      put_answer(*refusal, res);
      res.set_header("Content-Length", std::to_string(refusal->body.size()));
      close_after(res);
      return refusal->status;
    });
    // Answers the library makes itself (a request line or header it cannot read): the
    // same JSON error body, and the connection ends.
    set_error_handler(HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
      if (!res.body.empty()) return HandlerResponse::Unhandled;  // one of ours
      int status = res.status;
      std::string text = "bad request";
      bool http1 = req.version == "HTTP/1.1" || req.version == "HTTP/1.0";
      if (status == 400 && http1 && !req.target.empty() && !known_method(req.method)) {
        status = 501;
        text = "Unsupported method ('" + req.method + "')";
      } else if (status == 414) {
        text = "request line too long";
      } else if (status == 416) {
        text = "bad Range header";
      } else if (status >= 500) {
        text = "internal error";
      }
      put_answer(ApiHandler::error(status, text), res);
      res.set_header("Content-Length", std::to_string(res.body.size()));
      close_after(res);
      return HandlerResponse::Unhandled;  // written as it is, without byte ranges
    }));
  }

  // The library builds the tables it parses requests with (method names) on first use, in
  // code a race checker cannot see into; one pre-flight request parsed here, before any
  // worker thread exists, builds them on this thread. It reaches no route.
  void warm_up() {
    MemoryStream stream("OPTIONS / HTTP/1.1\r\n\r\n");
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }

  // Binds and listens; throws std::system_error on failure.
  int bind(const std::string& host, int port) {
    errno = 0;
    if (!bind_to_port(host, port)) {
      int err = errno ? errno : EADDRNOTAVAIL;
      throw std::system_error(err, std::system_category(), "can't listen on " + host + ":" + std::to_string(port));
    }
    // The library listens with a backlog of 5; a burst of new connections needs more.
    ::listen(svr_sock_, 128);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(svr_sock_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  void begin_stop() { stopping_ = true; }

  // Closes the listening socket of a server whose accept loop never ran.
  void close_unstarted() {
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }

 private:
  // The request as the handler sees it. The token's header comes from the raw head, whole:
  // the library's copy of a header value may be decoded or cut at a NUL byte.
  static HttpRequest request_of(const httplib::Request& req) {
    HttpRequest request;
    request.method = req.method;
    request.target = req.target;
    if (current_connection && !current_connection->authorization.empty()) {
      request.authorization = current_connection->authorization.front();
      request.repeated_authorization = current_connection->authorization.size() > 1;
    }
    size_t lengths = req.get_header_value_count("Content-Length");
    if (lengths == 1) request.content_length = req.get_header_value("Content-Length");
    if (lengths > 1) request.content_length = "repeated";  // no number: refused, connection ends
    request.transfer_encoding = req.has_header("Transfer-Encoding");
    return request;
  }

  static void close_after(httplib::Response& res) {
    if (current_connection) current_connection->close = true;
    res.set_header("Connection", "close");
  }

  static http::HeadReaderOptions head_options(const ServerLimits& limits) {
    http::HeadReaderOptions o;
    o.bounds = {limits.max_header_lines, limits.max_head_bytes};
    o.head_deadline_s = limits.head_deadline_s;
    o.keep_alive_s = limits.keep_alive_s;
    o.max_held = static_cast<size_t>(std::max(1, limits.max_held));
    o.too_large = answer_text(ApiHandler::error(431, "request headers too large"), "Request Header Fields Too Large");
    o.too_slow = answer_text(ApiHandler::error(408, "the request head came too slowly"), "Request Timeout");
    o.busy = answer_text(ApiHandler::error(503, "too many connections — try again in a moment"), "Service Unavailable");
    o.clock = limits.clock;
    return o;
  }

  // The lane of the request whose head the connection holds whole.
  Lane lane_of(const http::HttpConnection& conn) const {
    std::string_view head = std::string_view(conn.bytes).substr(0, conn.head_size);
    std::vector<std::string> authorization = http::head_headers(head, "Authorization");
    if (authorization.size() == 1 && handler_.authorized(authorization.front())) return Lane::token;
    http::RequestLine line = http::request_line(head);
    return ApiHandler::is_public(line.method, line.target) ? Lane::page : Lane::general;
  }

  // A connection with a whole request head, from the head reader: queued for a worker of
  // its lane.
  bool hand_on(const http::ConnectionPtr& conn) {
    const Lane lane = lane_of(*conn);
    std::function<void()> job = [this, conn, lane] { serve(conn, lane); };
    return pool_->take(job, lane, pool_);
  }

  // Accepted connections go to the head reader; workers only ever see whole heads.
  bool process_and_close_socket(socket_t sock) override {
    auto conn = std::make_shared<http::HttpConnection>(sock);
    if (!accepting) return false;  // the library only calls this through the accept queue
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    heads_.add(std::move(conn));
    return true;
  }

  // Answers the request whose head the connection holds, and the next ones of the same lane
  // as long as each is whole within a moment of the answer (a client that keeps its
  // connection busy); a connection whose next head is not whole by then, or belongs to
  // another lane, goes back to the head reader.
  void serve(const http::ConnectionPtr& conn, Lane lane) {
    for (;;) {
      std::vector<std::string> authorization =
          http::head_headers(std::string_view(conn->bytes).substr(0, conn->head_size), "Authorization");
      SocketStream stream(conn->fd, to_ms(limits_.read_timeout_s), to_ms(limits_.write_timeout_s),
                          std::move(conn->bytes), *clock_, limits_.body_deadline_s);
      conn->bytes.clear();
      Connection current{&stream, std::move(authorization)};
      current_connection = &current;
      bool last = conn->requests + 1 >= limits_.keep_alive_max || stopping_;
      bool closed = false;
      bool ok = process_request(stream, last, closed, [](httplib::Request& req) {
        // Answers are whole and uncompressed, as the interface defines them.
        req.ranges.clear();
        req.headers.erase("Accept-Encoding");
      });
      current_connection = nullptr;
      ++conn->requests;
      if (!stream.flush()) ok = false;
      if (current.close) {
        // The body was left unread: what the client still sends is dropped for a moment
        // so that closing does not reset the connection before it has read the answer.
        ::shutdown(conn->fd, SHUT_WR);
        heads_.close_later(conn);
        return;
      }
      if (!ok || closed || last || stopping_) {
        ::shutdown(conn->fd, SHUT_RDWR);
        return;
      }
      conn->bytes = stream.rest();
      if (!next_head_whole(*conn) || lane_of(*conn) != lane) {
        heads_.add(conn);
        return;
      }
    }
  }

  // Whether the connection's next request head is whole, waiting NEXT_HEAD_GRACE_MS at most
  // for one more read; what was read stays in `bytes`.
  bool next_head_whole(http::HttpConnection& conn) const {
    const http::HeadBounds bounds{limits_.max_header_lines, limits_.max_head_bytes};
    http::HeadScan scan(bounds);
    if (scan.scan(conn.bytes) != http::HeadScan::State::partial) return scan.state() == http::HeadScan::State::whole;
    if (!wait_socket(conn.fd, POLLIN, NEXT_HEAD_GRACE_MS)) return false;
    const size_t had = conn.bytes.size();
    const size_t room = had <= limits_.max_head_bytes ? limits_.max_head_bytes + 1 - had : 1;
    if (http::receive_more(conn.fd, conn.bytes, room) <= 0) return false;  // the reader sees the close again
    if (scan.scan(conn.bytes) != http::HeadScan::State::whole) return false;
    conn.head_size = scan.size();
    return true;
  }

  ApiHandler& handler_;
  ServerLimits limits_;
  const Clock* clock_ = limits_.clock ? limits_.clock : &SystemClock::instance();
  std::shared_ptr<Pool> pool_;
  std::atomic<bool> stopping_{false};

 public:
  http::HeadReader heads_;  // last: it calls hand_on() from its thread
};

// ---- ApiServer ----

ApiServer::ApiServer(ApiHandler& handler, const std::string& host, int port, ServerLimits limits)
    : host_(host), pool_(std::make_shared<Pool>(limits)),
      transport_(std::make_unique<Transport>(handler, limits, pool_)) {
  transport_->warm_up();
  port_ = transport_->bind(host.empty() ? "0.0.0.0" : host, port);
}

ApiServer::~ApiServer() { stop(); }

void ApiServer::start() {
  if (thread_.joinable()) return;
  transport_->heads_.start();
  // Connections are queued by the system from the bind on, so callers need not wait for
  // the accept loop: it takes them as soon as it runs.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quillmoor-api");
    transport_->listen_after_bind();
    loop_ended_ = true;
  });
}

void ApiServer::stop() {
  transport_->begin_stop();
  if (thread_.joinable()) {
    // The library only stops an accept loop that runs: wait until it has begun (or ended
    // already), so that a stop right after start() is not missed.
    for (int i = 0; i < 50'000 && !transport_->is_running() && !loop_ended_; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    transport_->stop();
    thread_.join();
  } else {
    transport_->close_unstarted();
  }
  transport_->heads_.stop();
}

int ApiServer::active_connections() const {
  std::lock_guard<std::mutex> lock(pool_->mu);
  return pool_->busy;
}

bool ApiServer::wait_idle(double seconds) {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lock(pool_->mu);
    bool idle = pool_->idle_cv.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                                        [&] { return pool_->busy == 0 && pool_->waiting() == 0; });
    if (!idle) return false;
    pool_->shutdown = true;
    threads.swap(pool_->threads);
  }
  pool_->work_cv.notify_all();
  for (auto& t : threads) t.join();
  return true;
}

bool ApiServer::wait_for_shutdown(const std::function<bool()>& go_on, double poll) {
  for (;;) {
    if (shutdown_.wait_for(poll)) return true;
    if (go_on && !go_on()) return shutdown_.is_set();
  }
}

}  // namespace qm
