/*
 * Makes one HTTP or HTTPS request with httplib and sorts the outcome into a kind the caller can
 * act on. The constructor sets time-outs, certificates and connection rules once; send then fills
 * a request, gathers the body under a size cap and judges the outcome. The cap is judged first,
 * then transport errors, and what remains is an answer, even with an error status such as 500.
 */
#include "engine/service/exchange/kraken_http.h"

#include <cmath>

#include <httplib.h>

#include "engine/core/errors.h"

namespace qm {
namespace {

std::string error_text(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection: return "could not connect";
    case httplib::Error::ConnectionTimeout: return "timed out while connecting";
    case httplib::Error::Read: return "connection closed or timed out while reading the answer";
    case httplib::Error::Write: return "connection closed while sending the request";
    case httplib::Error::SSLConnection: return "TLS handshake failed";
    case httplib::Error::SSLLoadingCerts: return "could not load the trusted CA certificates";
    case httplib::Error::SSLServerVerification:
      return "the server's TLS certificate or host name did not verify";
    case httplib::Error::BindIPAddress: return "could not bind the local address";
    case httplib::Error::Compression: return "could not decompress the answer";
    default: return "request failed (" + httplib::to_string(err) + ")";
  }
}

}  // namespace

HttpClient::HttpClient(bool https, const std::string& host, int port, HttpOptions options)
    : options_(std::move(options)) {
  // Read from options_, because `options` has been moved from.
  double t = options_.timeout;
  if (!std::isfinite(t) || t <= 0 || t > 86400) throw ValueError("time-out must be a positive number of seconds");
  if (https) {
    auto tls = std::make_unique<httplib::SSLClient>(host, port);
    tls->enable_server_certificate_verification(true);
    if (!options_.ca_file.empty() || !options_.ca_dir.empty())
      tls->set_ca_cert_path(options_.ca_file.c_str(), options_.ca_dir.c_str());
    client_ = std::move(tls);
  } else {
    client_ = std::make_unique<httplib::ClientImpl>(host, port);
  }
  // Splits seconds for httplib: 2.5 becomes 2 s and 500000 µs.
  auto sec = static_cast<time_t>(std::floor(t));
  auto usec = static_cast<time_t>((t - std::floor(t)) * 1e6);
  client_->set_connection_timeout(sec, usec);
  client_->set_read_timeout(sec, usec);
  client_->set_write_timeout(sec, usec);
  // Each send opens its own connection, so none can be found stale later.
  client_->set_keep_alive(false);
  // A redirect comes back as an ordinary 3xx answer, and the request's headers go to no other
  // server.
  client_->set_follow_location(false);
}

// Defined here because the header only forward-declares ClientImpl, and unique_ptr needs the full
// type to delete it.
HttpClient::~HttpClient() = default;

HttpResult HttpClient::send(const std::string& method, const std::string& path_and_query,
                            const HttpHeaders& headers, const std::string& body,
                            const std::string& content_type) {
  HttpResult out;
  bool too_large = false;
  httplib::Request req;
  req.method = method;
  req.path = path_and_query;
  for (const auto& [name, value] : headers) req.headers.emplace(name, value);
  if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
  req.body = body;
  size_t cap = options_.max_answer_bytes;
  req.content_receiver = [&](const char* data, size_t len, uint64_t, uint64_t) {
    // The body never exceeds the cap, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, 2 more fit and 3 stop the transfer.
    if (len > cap - out.body.size()) {
      too_large = true;
      return false;
    }
    out.body.append(data, len);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool ok = client_->send(req, res, err);
  // Must precede the test of `ok`: stopping the receiver also makes send fail, which would then be
  // reported as a network error.
  if (too_large) {
    out.kind = HttpResult::Kind::too_large;
    out.body.clear();
    out.error = "answer larger than " + std::to_string(cap) + " bytes";
    return out;
  }
  if (!ok) {
    out.kind = (err == httplib::Error::SSLServerVerification || err == httplib::Error::SSLLoadingCerts)
                   ? HttpResult::Kind::tls
                   : HttpResult::Kind::network;
    out.body.clear();
    out.error = error_text(err);
    // These errors arise before the request is written. After others, such as Read, the server may
    // have acted on it already.
    out.maybe_sent = !(err == httplib::Error::Connection || err == httplib::Error::ConnectionTimeout ||
                       err == httplib::Error::SSLConnection || err == httplib::Error::BindIPAddress ||
                       err == httplib::Error::SSLLoadingCerts || err == httplib::Error::SSLServerVerification);
    return out;
  }
  out.kind = HttpResult::Kind::answer;
  out.status = res.status;
  return out;
}

}  // namespace qm
