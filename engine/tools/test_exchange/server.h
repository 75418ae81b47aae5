// TestExchangeServer: serves a TestExchange over HTTP or HTTPS on 127.0.0.1, keeps a
// log of the requests it received, injects faults into the next calls of a path, and
// offers a JSON control interface under /control/ for tests that run it as a program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/shifted_clock.h"
#include "engine/tools/test_exchange/synthetic_market.h"

namespace qm::test_exchange {

// What the next `count` calls of `path` ("/0/private/AddOrder", no query) meet.
struct Fault {
  std::string path{};
  int count = 1;
  double delay_s = 0;  // wait this long before anything else
  enum class Drop {
    none,
    before,  // close the connection without processing the request
    after,   // process the request, then close the connection without answering
  };
  Drop drop = Drop::none;
  int status = 0;     // answer this HTTP status without processing
  std::vector<std::string> errors{};  // answer this error list without processing
  // Process the request first (an order is placed), then wait `hold_s` and answer the
  // status or errors above, if any: the exchange took the call but its answer says
  // otherwise, or comes late. Ignored with a drop.
  bool processed = false;
  double hold_s = 0;  // with processed: wait this long after processing (ends at stop)
};

// One request as it arrived.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string body;
  std::string api_key;  // empty when absent
  bool has_sign = false;
  std::string user_agent;
  std::string fault;  // what was injected, empty for none
};

class TestExchangeServer {
 public:
  struct Options {
    int port = 0;            // 0: the system picks one
    std::string cert_file;   // both set: serve HTTPS with this certificate
    std::string key_file;
    // With a made-up market: it catches up before every exchange call, and POST
    // /control/clock {"advance": seconds} moves `clock` (the market's) on.
    SyntheticMarket* market = nullptr;
    ShiftedClock* clock = nullptr;
  };

  // Binds 127.0.0.1 and starts serving at once. Throws std::runtime_error when the
  // address cannot be bound or the certificate not loaded.
  explicit TestExchangeServer(TestExchange& exchange, Options options);
  explicit TestExchangeServer(TestExchange& exchange) : TestExchangeServer(exchange, Options{}) {}
  ~TestExchangeServer();  // stops

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;

  void add_fault(Fault fault);
  void clear_faults();
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // Calls processed under a `processed` fault with a hold, counted when the hold begins.
  int held() const;

  // Stops serving and waits for the server thread; injected delays end early.
  void stop();

 private:
  void install_routes();
  void serve(const httplib::Request& req, httplib::Response& res);
  void control(const httplib::Request& req, httplib::Response& res);
  // Takes one use of the first fault for the path, if any.
  std::optional<Fault> take_fault(const std::string& path);
  // Waits up to `seconds`, less when the server stops.
  void pause(double seconds);

  TestExchange& exchange_;
  SyntheticMarket* market_;
  ShiftedClock* clock_;
  bool https_ = false;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::deque<Fault> faults_;
  std::vector<LoggedRequest> log_;
  int held_ = 0;
};

// Closes the server side of the request's connection at once, whatever is written to it
// afterwards. Finds the socket by the request's local and remote ports.
void drop_connection(const httplib::Request& req);

}  // namespace qm::test_exchange
