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
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <httplib.h>

namespace qm {
namespace {

constexpr const char* SERVER_NAME = "Quillmoor/1.0";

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

// The connection a worker serves; the request handler finds it through the thread.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int sock, int read_ms, int write_ms) : sock_(sock), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return buffered() > 0 || wait_socket(sock_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_socket(sock_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (buffered() == 0) {
      if (!wait_socket(sock_, POLLIN, read_ms_)) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, buffered());
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  int socket() const override { return sock_; }

  size_t buffered() const { return end_ - begin_; }

  // Reads exactly n bytes; throws when the peer closes or stays silent too long.
  std::string read_exact(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(out.data() + got, n - got);
      if (r <= 0) throw std::runtime_error("connection closed before the whole body came");
      got += static_cast<size_t>(r);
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

  int sock_;
  int read_ms_;
  int write_ms_;
  std::array<char, 16384> buf_{};
  size_t begin_ = 0;
  size_t end_ = 0;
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
  bool close = false;  // end the connection after the answer being written
};

thread_local Connection* current_connection = nullptr;
// Set while the accept thread turns away a connection for which no worker is free.
thread_local bool turn_away = false;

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

// Ends a connection whose request body was left unread. The answer is on its way; what the
// client still sends is dropped for a moment (at most 1 MiB within 1 second, kept nowhere)
// so that closing does not reset the connection before a client that writes its whole
// body first has read the answer.
// `wait_s` 0 drops only what has already arrived.
void close_unread(int sock, double wait_s = 1.0) {
  ::shutdown(sock, SHUT_WR);
  std::array<char, 8192> sink{};
  size_t dropped = 0;
  double deadline = monotonic_now() + wait_s;
  while (dropped < 1024 * 1024) {
    int left = static_cast<int>((deadline - monotonic_now()) * 1000.0);
    if (wait_s > 0 && (left <= 0 || !wait_socket(sock, POLLIN, left))) break;
    ssize_t n = ::recv(sock, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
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

// Workers serve one connection each. The state is shared with the workers, so it stays
// valid for a worker that outlives the server's accept loop.
struct ApiServer::Pool {
  explicit Pool(ServerLimits l) : limits(l) {}
  ServerLimits limits;
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  int idle = 0;
  int busy = 0;
  bool shutdown = false;

  static void work(const std::shared_ptr<Pool>& pool) {
    pthread_setname_np(pthread_self(), "quillmoor-http");
    std::unique_lock<std::mutex> lock(pool->mu);
    for (;;) {
      ++pool->idle;
      pool->work_cv.wait(lock, [&] { return !pool->jobs.empty() || pool->shutdown; });
      --pool->idle;
      if (pool->jobs.empty()) return;  // shut down
      std::function<void()> job = std::move(pool->jobs.front());
      pool->jobs.pop_front();
      ++pool->busy;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      --pool->busy;
      pool->idle_cv.notify_all();
    }
  }

  // Takes a connection: an idle worker, else a new one up to the limit, else a place in
  // the queue; answers false when there is no room.
  bool take(std::function<void()>& job, const std::shared_ptr<Pool>& self) {
    std::lock_guard<std::mutex> lock(mu);
    if (shutdown) return false;
    size_t waiting = jobs.size();
    if (static_cast<size_t>(idle) > waiting) {
      jobs.push_back(std::move(job));
      work_cv.notify_one();
      return true;
    }
    if (static_cast<int>(threads.size()) < limits.max_connections) {
      jobs.push_back(std::move(job));
      threads.emplace_back([self] { work(self); });
      return true;
    }
    if (static_cast<int>(waiting) < limits.max_waiting) {
      jobs.push_back(std::move(job));
      work_cv.notify_one();
      return true;
    }
    return false;
  }
};

namespace {

// httplib's task queue, handing connections to the shared pool.
class PoolQueue final : public httplib::TaskQueue {
 public:
  PoolQueue(std::function<bool(std::function<void()>&)> take, std::function<void()> stop)
      : take_(std::move(take)), stop_(std::move(stop)) {}
  void enqueue(std::function<void()> fn) override {
    if (take_(fn)) return;
    // No room: the job runs here, on the accept thread, and only writes a short 503.
    turn_away = true;
    fn();
    turn_away = false;
  }
  // Lets idle workers end; busy ones end after their connection. Does not wait.
  void shutdown() override { stop_(); }

 private:
  std::function<bool(std::function<void()>&)> take_;
  std::function<void()> stop_;
};

}  // namespace

// ---- the httplib server with our own connection loop ----

class ApiServer::Transport final : public httplib::Server {
 public:
  Transport(ApiHandler& handler, const ServerLimits& limits, std::shared_ptr<Pool> pool)
      : handler_(handler), limits_(limits) {
    set_address_family(AF_INET);
    // Address reuse as the server binds after a restart, but never SO_REUSEPORT (the
    // library's default), which would let a second engine listen on the same port.
    set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_default_headers({{"Server", SERVER_NAME}});
    // Only named in the Keep-Alive header; the connection loop below applies them.
    set_keep_alive_max_count(static_cast<size_t>(std::max(1, limits.keep_alive_max)));
    set_keep_alive_timeout(static_cast<time_t>(std::max(1.0, limits.keep_alive_s)));
    new_task_queue = [pool]() -> httplib::TaskQueue* {
      return new PoolQueue([pool](std::function<void()>& job) { return pool->take(job, pool); },
                           [pool] {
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
        return conn->stream->read_exact(n);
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
  static HttpRequest request_of(const httplib::Request& req) {
    HttpRequest request;
    request.method = req.method;
    request.target = req.target;
    if (req.has_header("Authorization")) request.authorization = req.get_header_value("Authorization");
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

  // Waits for the first byte of the next request on a kept-alive connection.
  bool wait_for_request(const SocketStream& stream) const {
    if (stream.buffered() > 0) return true;
    double deadline = monotonic_now() + limits_.keep_alive_s;
    while (!stopping_) {
      int left = static_cast<int>((deadline - monotonic_now()) * 1000.0);
      if (left <= 0) return false;
      if (wait_socket(stream.socket(), POLLIN, std::min(left, 100))) return true;
    }
    return false;
  }

  bool process_and_close_socket(socket_t sock) override {
    if (turn_away) {
      std::string text = answer_text(ApiHandler::error(503, "too many connections — try again in a moment"),
                                     "Service Unavailable");
      [[maybe_unused]] ssize_t n = ::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      close_unread(sock, 0);  // on the accept thread: never wait here
      ::close(sock);
      return true;
    }
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SocketStream stream(sock, to_ms(limits_.read_timeout_s), to_ms(limits_.write_timeout_s));
    Connection conn{&stream};
    current_connection = &conn;
    bool ok = true;
    for (int left = limits_.keep_alive_max; left > 0 && !stopping_; --left) {
      if (!wait_for_request(stream)) break;
      bool closed = false;
      ok = process_request(stream, left == 1, closed, [](httplib::Request& req) {
        // Answers are whole and uncompressed, as the interface defines them.
        req.ranges.clear();
        req.headers.erase("Accept-Encoding");
      });
      if (!ok || closed || conn.close) break;
    }
    current_connection = nullptr;
    if (conn.close) close_unread(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  ApiHandler& handler_;
  ServerLimits limits_;
  std::atomic<bool> stopping_{false};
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
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "quillmoor-api");
    transport_->listen_after_bind();
  });
  // Wait until the accept loop runs, so that stop() always finds it (a stop before that
  // would be missed by the library).
  for (int i = 0; i < 5000 && !transport_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ApiServer::stop() {
  transport_->begin_stop();
  if (thread_.joinable()) {
    transport_->stop();
    thread_.join();
  } else {
    transport_->close_unstarted();
  }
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
                                        [&] { return pool_->busy == 0 && pool_->jobs.empty(); });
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
