/*
 * Sends each GET, POST and DELETE either to serve(), which logs it and passes it to the exchange,
 * or to control(), which sets up and inspects the exchange and the fault list through JSON. The
 * constructor binds the port and starts a thread that accepts connections; handlers may run on
 * several threads at once. The fault list, request log, hold count and stop flag are shared
 * between them under mu_, which is not held during a call into the exchange. Faults are queued by
 * path, and serve() uses up one use per matching request. stop() has to wake paused handlers
 * before it joins the thread.
 */
#include "engine/tools/test_exchange/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "engine/core/errors.h"
#include "common/text/number_text.h"

namespace qm::test_exchange {
namespace {

// Ports in socket addresses are in network byte order, hence ntohs. Other families, such as Unix
// sockets, give -1, which is no valid port number.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(text::dump(body), "application/json; charset=utf-8");
}

// Absent and null both come back as nullopt, so a caller can tell "not given" from 0. Anything
// else that is no number throws, which control() answers with 400.
std::optional<double> opt_number(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return std::nullopt;
  auto v = text::number(body[key]);
  if (!v) throw ValueError(std::string(key) + " must be a number");
  return v;
}

// The range is checked before the cast because converting an out-of-range double to an integer is
// undefined. 2.5 fails the floor test, and so does NaN, which is unequal to itself.
int64_t whole_of(const Json& v, const char* what, int64_t lo, int64_t hi) {
  auto d = text::number(v);
  if (!d || *d != std::floor(*d) || *d < double(lo) || *d > double(hi))
    throw ValueError(std::string(what) + " must be a whole number");
  return static_cast<int64_t>(*d);
}

// The fallback stands in for a missing or null key only; an empty text given by the caller is
// kept.
std::string text_of(const Json& body, const char* key, const std::string& fallback = "") {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  if (!body[key].is_string()) throw ValueError(std::string(key) + " must be a text");
  return body[key].get<std::string>();
}

Json logged_json(const LoggedRequest& r) {
  Json j = Json::object();
  j["method"] = r.method;
  j["path"] = r.path;
  j["query"] = r.query;
  j["body"] = r.body;
  j["api_key"] = r.api_key;
  j["has_sign"] = r.has_sign;
  j["user_agent"] = r.user_agent;
  j["fault"] = r.fault;
  return j;
}

}  // namespace

// The request carries no socket, so this looks through the process's open descriptors for the
// connected one with the same two ports. It shuts the connection down but does not close the
// descriptor: the HTTP library still owns it, and a second close could hit an unrelated descriptor
// that got the same number.
void drop_connection(const httplib::Request& req) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At most nine digits keeps the value below 1,000,000,000, so stoi cannot overflow an int.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    int fd = std::stoi(name);
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Files and pipes fail here; a listening socket passes but has no peer and fails the next
    // check.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // Both ports are needed, since all connections share the server's port. With the server on
    // 8080 and a client on 50000, the server's socket is local 8080, peer 50000; a client in the
    // same process holds the reverse pair and is left alone.
    if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// The routes are in place and the port is bound before the thread starts, so port() and url() hold
// as soon as the constructor returns. The throws all come before the thread exists, so no running
// thread is left behind.
TestExchangeServer::TestExchangeServer(TestExchange& exchange, Options options)
    : exchange_(exchange), market_(options.market), clock_(options.clock) {
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
    if (!tls->is_valid()) throw std::runtime_error("test exchange: could not load the TLS certificate or key");
    server_ = std::move(tls);
    https_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  install_routes();
  if (options.port == 0)
    port_ = server_->bind_to_any_port("127.0.0.1");
  else
    port_ = server_->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  if (port_ <= 0) throw std::runtime_error("test exchange: could not bind 127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Lets the wait below end if listening fails at once; is_running() alone would then never turn
    // true.
    listen_ended_ = true;
  });
  // stop() does nothing to a server whose accept loop has not begun yet, so wait for it.
  while (!server_->is_running() && !listen_ended_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestExchangeServer::~TestExchangeServer() { stop(); }

std::string TestExchangeServer::url() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The flag is set under the lock so that a pause() between its check and its wait cannot miss the
// wake-up. Notifying comes before the join, because the thread ends only after running handlers
// do, and one may be in a long delay. A second call, as from the destructor after an explicit
// stop(), finds nothing to join.
void TestExchangeServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestExchangeServer::add_fault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fault.count > 0) faults_.push_back(std::move(fault));
}

void TestExchangeServer::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

// Returns a copy made under the lock, so the caller can read it while handlers go on appending.
std::vector<LoggedRequest> TestExchangeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

void TestExchangeServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

int TestExchangeServer::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

// The caller must hold mu_. Faults for one path are used in the order they were added: with count
// 2, the first call leaves 1 and the second erases the entry, so the third meets the next fault.
// The copy is made first because erasing destroys the element.
std::optional<Fault> TestExchangeServer::take_fault(const std::string& path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path) continue;
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// The wait releases mu_, so other requests proceed during a delay. The stop flag is never reset,
// so after stop() this returns at once.
void TestExchangeServer::pause(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

void TestExchangeServer::install_routes() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/control/", 0) == 0)
      control(req, res);
    else
      serve(req, res);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Delete(".*", handler);
}

// Precedence when a fault sets several things: the delay comes first, then `processed` if there is
// no drop, then drop before, then status, then errors. Only drop before, or a status or errors
// without `processed`, keeps the request from the exchange.
void TestExchangeServer::serve(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest entry;
  entry.method = req.method;
  entry.path = req.path;
  // The query is cut from the raw target, so the log and the exchange both get it undecoded.
  size_t q = req.target.find('?');
  if (q != std::string::npos) entry.query = req.target.substr(q + 1);
  entry.body = req.body;
  entry.api_key = req.get_header_value("API-Key");
  entry.has_sign = req.has_header("API-Sign");
  entry.user_agent = req.get_header_value("User-Agent");
  std::optional<Fault> fault;
  {
    // One lock covers taking the fault and logging, so log order matches the order in which faults
    // were used. The entry is written before any delay, which lets a test see a request that is
    // still waiting.
    std::lock_guard<std::mutex> lock(mu_);
    fault = take_fault(req.path);
    if (fault) {
      if (fault->delay_s > 0) entry.fault += "delay " + text::repr(fault->delay_s) + "s ";
      if (fault->drop == Fault::Drop::before) entry.fault += "drop";
      if (fault->drop == Fault::Drop::after) entry.fault += "process then drop";
      if (fault->status) entry.fault += "HTTP " + std::to_string(fault->status);
      for (const auto& e : fault->errors) entry.fault += "error " + e + " ";
      if (fault->processed) entry.fault += "after processing";
    }
    log_.push_back(entry);
  }
  if (market_) market_->catch_up();
  if (fault && fault->delay_s > 0) pause(fault->delay_s);
  if (fault && fault->processed && fault->drop == Fault::Drop::none) {
    Answer a = exchange_.handle(req.method, req.path, entry.query, req.body, entry.api_key,
                                req.get_header_value("API-Sign"));
    if (fault->hold_s > 0) {
      {
        // Counted only after handle() has returned, so a test that sees held() rise knows the
        // exchange has already processed the call.
        std::lock_guard<std::mutex> lock(mu_);
        ++held_;
      }
      pause(fault->hold_s);
    }
    if (fault->status) {
      res.status = fault->status;
      res.set_content("injected HTTP " + std::to_string(fault->status), "text/plain");
    } else if (!fault->errors.empty()) {
      answer_json(res, 200, Json{{"error", fault->errors}});
    } else {
      // With neither status nor errors the real answer goes out, merely late by the hold.
      res.status = a.status;
      res.set_content(a.body, "application/json; charset=utf-8");
    }
    return;
  }
  if (fault && fault->drop == Fault::Drop::before) {
    drop_connection(req);
    return;
  }
  if (fault && fault->status) {
    res.status = fault->status;
    res.set_content("injected HTTP " + std::to_string(fault->status), "text/plain");
    return;
  }
  if (fault && !fault->errors.empty()) {
    Json body = Json::object();
    body["error"] = fault->errors;
    answer_json(res, 200, body);
    return;
  }
  Answer a = exchange_.handle(req.method, req.path, entry.query, req.body, entry.api_key,
                              req.get_header_value("API-Sign"));
  res.status = a.status;
  res.set_content(a.body, "application/json; charset=utf-8");
  // The exchange has acted by now; the answer set above cannot reach the client once the
  // connection is shut down.
  if (fault && fault->drop == Fault::Drop::after) drop_connection(req);
}

// Control calls are neither logged nor subject to faults. Any exception, from parsing, a field
// check or the exchange, becomes a 400 with its message; an unknown route is a 404.
void TestExchangeServer::control(const httplib::Request& req, httplib::Response& res) {
  const std::string what = req.path.substr(std::string("/control/").size());
  try {
    if (req.method == "GET" && what == "requests") {
      Json list = Json::array();
      for (const auto& r : requests()) list.push_back(logged_json(r));
      return answer_json(res, 200, list);
    }
    if (req.method == "DELETE" && what == "requests") {
      clear_requests();
      return answer_json(res, 200, Json{{"ok", true}});
    }
    if (req.method == "DELETE" && what == "faults") {
      clear_faults();
      return answer_json(res, 200, Json{{"ok", true}});
    }
    if (req.method == "GET" && what == "held") return answer_json(res, 200, Json{{"held", held()}});
    if (req.method == "GET" && what == "orders") {
      Json all = Json::object();
      for (const auto& id : exchange_.order_ids()) all[id] = exchange_.order(id);
      return answer_json(res, 200, all);
    }
    if (req.method != "POST") return answer_json(res, 404, Json{{"error", "no control route " + req.path}});
    // An empty body counts as {}, so the error names the missing field instead of reporting bad
    // JSON.
    Json body = text::parse(req.body.empty() ? "{}" : req.body);
    if (!body.is_object()) throw ValueError("body must be a JSON object");
    if (what == "key") {
      KeySpec spec;
      spec.key = text_of(body, "key");
      spec.secret = text_of(body, "secret");
      spec.account = text_of(body, "account", "main");
      if (body.contains("permissions")) spec.permissions = body["permissions"].get<std::vector<std::string>>();
      exchange_.add_key(spec);
    } else if (what == "balance") {
      auto amount = opt_number(body, "amount");
      if (!amount) throw ValueError("amount is required");
      exchange_.set_balance(text_of(body, "account", "main"), text_of(body, "asset"), *amount);
    } else if (what == "price") {
      auto last = opt_number(body, "last");
      if (!last) throw ValueError("last is required");
      exchange_.set_price(text_of(body, "pair"), *last, opt_number(body, "bid"), opt_number(body, "ask"),
                          opt_number(body, "liquidity"));
    } else if (what == "candles") {
      Candles candles;
      for (const auto& row : body.at("candles")) {
        if (!row.is_array() || row.size() != 6) throw ValueError("a candle is [t, o, h, l, c, v]");
        Candle c;
        // The upper bound is 1,099,511,627,776, so a present-day time in milliseconds, such as
        // 1,700,000,000,000, is refused.
        c.t = whole_of(row[0], "candle time", 0, int64_t(1) << 40);
        // Pairs the fields with row places 1 to 5: i = 0 fills the open from row[1], i = 4 the
        // volume from row[5].
        double* fields[] = {&c.o, &c.h, &c.l, &c.c, &c.v};
        for (size_t i = 0; i < 5; ++i) {
          auto v = text::number(row[i + 1]);
          if (!v) throw ValueError("candle prices and volume must be numbers");
          *fields[i] = *v;
        }
        candles.push_back(c);
      }
      // Reached only when each row has parsed, so a bad row leaves the exchange's candles as they
      // were.
      exchange_.set_candles(text_of(body, "pair"), static_cast<int>(whole_of(body.at("interval"), "interval", 1, 21600)),
                            std::move(candles));
    } else if (what == "clock" && clock_ && market_) {
      auto seconds = opt_number(body, "advance");
      if (!seconds) throw ValueError("advance is required");
      // The clock moves first, so that catch_up() adds the candles opened in the skipped time
      // before the caller gets its answer.
      clock_->advance(*seconds);
      market_->catch_up();
    } else if (what == "pair_rules") {
      exchange_.set_pair_rules(text_of(body, "pair"), body.at("rules"));
    } else if (what == "fill") {
      exchange_.fill(text_of(body, "txid"), opt_number(body, "volume"), opt_number(body, "price"));
    } else if (what == "cancel") {
      exchange_.cancel(text_of(body, "txid"), text_of(body, "reason", "User requested"));
    } else if (what == "fault") {
      Fault f;
      f.path = text_of(body, "path");
      // A count of 0 is refused here, whereas add_fault() would drop it silently.
      f.count = body.contains("count") ? static_cast<int>(whole_of(body["count"], "count", 1, 1000000)) : 1;
      f.delay_s = opt_number(body, "delay").value_or(0);
      std::string drop = text_of(body, "drop");
      if (drop == "before") f.drop = Fault::Drop::before;
      else if (drop == "after") f.drop = Fault::Drop::after;
      else if (!drop.empty()) throw ValueError("drop is \"before\" or \"after\"");
      // 0 means no status fault, which the range keeps a caller from giving explicitly.
      f.status = body.contains("status") ? static_cast<int>(whole_of(body["status"], "status", 100, 599)) : 0;
      if (body.contains("error") && body["error"].is_array())
        f.errors = body["error"].get<std::vector<std::string>>();
      else if (body.contains("error"))
        f.errors = {text_of(body, "error")};
      // Only a JSON true counts; 1 or "true" leaves it off.
      f.processed = body.contains("processed") && body["processed"] == true;
      f.hold_s = opt_number(body, "hold").value_or(0);
      if (f.path.empty()) throw ValueError("path is required");
      add_fault(std::move(f));
    } else {
      return answer_json(res, 404, Json{{"error", "no control route " + req.path}});
    }
    answer_json(res, 200, Json{{"ok", true}});
  } catch (const std::exception& e) {
    answer_json(res, 400, Json{{"error", e.what()}});
  }
}

}  // namespace qm::test_exchange
