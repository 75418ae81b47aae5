// ApiServer: the engine's HTTP/1.1 server. It binds its port at once, runs an accept loop
// on the thread "quillmoor-api", gathers every request head on the head reader's thread
// (bounded in size and time) and serves each whole request on a worker of a bounded pool
// (keep-alive between requests; a body bounded in time too), handing it to ApiHandler; one
// worker is kept for the page's own files and one for requests that carry the valid token.
// It also owns the shutdown event that the TERM handler, the supervisor watch and
// POST /shutdown set.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.h"
#include "engine/service/http/http_bounds.h"
#include "engine/service/http/http_handler.h"

namespace qm {

// A flag that is set once and can be waited for.
class ShutdownEvent {
 public:
  void set();
  bool is_set() const;
  // Waits up to `seconds` for the flag; answers whether it is set.
  bool wait_for(double seconds) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

struct ServerLimits {
  int max_connections = 64;                    // requests served at once (one worker each)
  int page_workers = http::PAGE_WORKERS;       // more workers, only for requests that need no body or token
  int token_workers = http::TOKEN_WORKERS;     // more workers, only for requests with the valid token
  int max_waiting = 64;                        // whole requests waiting for a worker; more get 503
  double keep_alive_s = 5.0;                   // idle wait for the next request on a connection
  int keep_alive_max = 1000;                   // requests on one connection before it is closed
  double read_timeout_s = 5.0;                 // one read or write of a body or an answer
  double write_timeout_s = 5.0;
  double head_deadline_s = http::HEAD_DEADLINE_S;  // a head must be whole this long after its first byte
  double body_deadline_s = http::BODY_DEADLINE_S;  // ... and a body, after its own first byte
  int max_header_lines = http::MAX_HEADER_LINES;   // beyond them, or beyond max_head_bytes: 431
  size_t max_head_bytes = http::MAX_HEAD_BYTES;
  int max_held = 512;                          // connections waiting for a request head at once
  const Clock* clock = nullptr;                // for the deadlines and idle waits; the machine's when null
};

class ApiServer {
 public:
  // Binds host:port (IPv4, address reuse on, no port sharing) and listens at once; port 0
  // lets the system choose. Throws std::system_error with the system's text when the
  // address cannot be bound.
  ApiServer(ApiHandler& handler, const std::string& host, int port, ServerLimits limits = {});
  // Stops serving (stop()); request threads that still run are left to the caller's
  // wait_idle().
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }  // the port actually bound

  // Starts the accept loop on its own thread and returns at once; connections made before
  // the loop runs wait in the system's queue.
  void start();
  // Ends the accept loop, waits for it and closes the listening socket and every
  // connection between requests. Connections finish the request under way and are then
  // closed.
  void stop();
  // Waits up to `seconds` for every request thread to end; true when none is left.
  bool wait_idle(double seconds);
  // Requests being served now.
  int active_connections() const;

  ShutdownEvent& shutdown_event() { return shutdown_; }
  // Waits in steps of `poll` seconds until the shutdown event is set, or `go_on` answers
  // false (checked at every step). Answers whether the event was set.
  bool wait_for_shutdown(const std::function<bool()>& go_on, double poll = 0.5);

 private:
  class Transport;
  struct Pool;
  // Which workers a request may use: the general ones; also the page's (no body, no token);
  // also the token's (the valid token).
  enum class Lane { general, page, token };

  std::string host_;
  int port_ = 0;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Transport> transport_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};  // the accept loop has returned
  ShutdownEvent shutdown_;
};

}  // namespace qm
