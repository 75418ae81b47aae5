// The HTTP(S) leg of the exchange client: one request to the base address with the
// client's time-outs, verified TLS and a cap on the size of the answer. It knows nothing
// of the exchange's answers; the client reads them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class ClientImpl;
}

namespace qm {

// What came of one request.
struct HttpResult {
  enum class Kind {
    answer,     // a whole answer: status and body
    network,    // no answer: no connection, a broken connection, a time-out
    tls,        // the server's certificate or name did not verify; trying again won't help
    too_large,  // the answer passed the size cap and was not read further
  };
  Kind kind = Kind::network;
  int status = 0;
  std::string body;
  std::string error;  // for anything but an answer: what went wrong, in plain words
  // For a network failure: whether the request may have reached the server (false only
  // when no connection was made).
  bool maybe_sent = true;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  double timeout = 20.0;             // seconds for connecting and for each wait for data
  std::string ca_file;               // PEM bundle to trust instead of the system's store
  std::string ca_dir;                // hashed CA folder to trust instead of the system's store
  size_t max_answer_bytes = 4 << 20;  // answers longer than this are refused
};

class HttpClient {
 public:
  // One server: https or plain http, a host name or address and a port. Throws
  // ValueError for a time-out that is not a positive number of seconds.
  HttpClient(bool https, const std::string& host, int port, HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one GET (empty body) or POST; never follows redirects, never throws for
  // network trouble.
  HttpResult send(const std::string& method, const std::string& path_and_query,
                  const HttpHeaders& headers, const std::string& body,
                  const std::string& content_type);

 private:
  std::unique_ptr<httplib::ClientImpl> client_;
  HttpOptions options_;
};

}  // namespace qm
