/*
 * Downloads one address over cpp-httplib into a string or a newly created file, under a byte
 * limit. fetch_text and fetch_file differ in the Sink they hand to fetch, which makes one request
 * per address, checks status and size, and passes on the body of the 200 answer. The first address
 * and redirect targets go through parse_fetch_url before they are contacted. For files, a disk
 * error takes precedence over the request error it causes.
 */
#include "desktop/core/update_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>

#include <httplib.h>

#include "desktop/core/update_error.h"

namespace qm::desktop {
namespace {

UpdateError bad_url() {
  return UpdateError("the update address must be https://host[:port]/path");
}

bool is_loopback(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1") return true;
  int parts = 0, value = -1;
  bool first127 = false;
  // Runs one step past the end so that the last part is closed like one followed by a dot. A value
  // of -1 means no digit yet, which refuses "127..0.1".
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (value < 0 || value > 255) return false;
      if (parts == 0) first127 = value == 127;
      ++parts;
      value = -1;
    } else if (host[i] >= '0' && host[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (host[i] - '0');
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return parts == 4 && first127;
}

std::string error_text(httplib::Error err) {
  switch (err) {
    case httplib::Error::Connection: return "could not connect";
    case httplib::Error::ConnectionTimeout: return "timed out while connecting";
    case httplib::Error::Read: return "the connection closed or timed out while reading";
    case httplib::Error::SSLConnection: return "the secure connection failed";
    case httplib::Error::SSLLoadingCerts: return "the trusted certificates could not be loaded";
    case httplib::Error::SSLServerVerification: return "the server's certificate did not verify";
    default: return "the request failed (" + httplib::to_string(err) + ")";
  }
}

// Receives the final answer's body. fetch calls start at most once and then write per chunk;
// redirects and error answers never reach it, so one sink serves the whole chain of addresses.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void start(std::optional<uint64_t> announced) = 0;
  virtual bool write(const char* data, size_t len) = 0;  // false: stop (error set)
};

// One GET per address, following redirects to https only; the final 200 answer goes to sink.
void fetch(std::string url, uint64_t max_bytes, const FetchOptions& options, Sink& sink) {
  double t = options.timeout;
  // NaN and infinity must be refused here, because the casts to time_t below would be undefined
  // for them.
  if (!std::isfinite(t) || t <= 0) throw UpdateError("the update time-out must be a positive number of seconds");
  FetchUrl at = parse_fetch_url(url, options.allow_loopback_http);
  for (int hop = 0;; ++hop) {
    std::unique_ptr<httplib::ClientImpl> client;
    if (at.https) {
      auto tls = std::make_unique<httplib::SSLClient>(at.host, at.port);
      tls->enable_server_certificate_verification(true);
      if (!options.ca_file.empty()) tls->set_ca_cert_path(options.ca_file.c_str());
      client = std::move(tls);
    } else {
      client = std::make_unique<httplib::ClientImpl>(at.host, at.port);
    }
    auto sec = static_cast<time_t>(std::floor(t));
    auto usec = static_cast<time_t>((t - std::floor(t)) * 1e6);
    client->set_connection_timeout(sec, usec);
    client->set_read_timeout(sec, usec);
    client->set_write_timeout(sec, usec);
    client->set_follow_location(false);
    client->set_decompress(false);
    client->set_keep_alive(false);

    int status = 0;
    std::string location;
    uint64_t received = 0;
    std::string failure;
    httplib::Headers headers = {{"User-Agent", options.user_agent}, {"Accept-Encoding", "identity"}};
    // Runs when the headers are in, before any body. Returning false cancels the request, so Get
    // reports an error even for an ordinary redirect; status, location and failure carry the real
    // reason out.
    auto on_response = [&](const httplib::Response& res) {
      status = res.status;
      if (status >= 300 && status < 400) {
        location = res.get_header_value("Location");
        return false;
      }
      if (status != 200) return false;
      std::optional<uint64_t> announced;
      if (res.has_header("Content-Length")) {
        const std::string& text = res.get_header_value("Content-Length");
        // At most 19 digits, since the largest such number still fits in 64 bits and stoull cannot
        // overflow.
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
          failure = "the update server announced a size that is not a number";
          return false;
        }
        announced = std::stoull(text);
        if (*announced > max_bytes) {
          failure = "the update is larger than the " + std::to_string(max_bytes) + " bytes this program accepts";
          return false;
        }
      }
      sink.start(announced);
      return true;
    };
    auto on_data = [&](const char* data, size_t len) {
      // received never exceeds max_bytes, so the subtraction cannot wrap. This also limits answers
      // that announce no size: with a limit of 100 and 90 received, a chunk of 10 passes and one
      // of 11 stops the download unwritten.
      if (len > max_bytes - received) {
        failure = "the update is larger than the " + std::to_string(max_bytes) + " bytes this program accepts";
        return false;
      }
      received += len;
      return sink.write(data, len);
    };
    auto result = client->Get(at.target, headers, on_response, on_data);
    // The order of these checks matters: a cancelled request also leaves result in error, so
    // without looking at failure and status first, a redirect would be reported as an unreachable
    // server.
    if (!failure.empty()) throw UpdateError(failure);
    if (status >= 300 && status < 400) {
      // hop counts the redirects already followed: with max_redirects at 5, six requests may be
      // made and a redirect from the sixth is refused.
      if (hop >= options.max_redirects) throw UpdateError("the update server redirected too many times");
      if (location.rfind("https://", 0) == 0) {
        // Passing false keeps a redirect from leading to plain http, even to loopback when the
        // options allow that for the first address.
        at = parse_fetch_url(location, false);
      } else if (!location.empty() && location[0] == '/' && (location.size() < 2 || location[1] != '/') &&
                 at.https) {
        parse_fetch_url("https://x" + location, false);  // checks the path's characters
        at.target = location;
      } else {
        throw UpdateError("the update server redirected to an address that is not https");
      }
      continue;
    }
    if (status != 0 && status != 200) throw UpdateError("the update server answered HTTP " + std::to_string(status));
    if (!result) throw UpdateError("the update server could not be reached: " + error_text(result.error()));
    return;
  }
}

class TextSink : public Sink {
 public:
  std::string body;
  void start(std::optional<uint64_t>) override {}
  bool write(const char* data, size_t len) override {
    body.append(data, len);
    return true;
  }
};

// Writes to a file it creates itself and keeps the system error in error_, because write can only
// answer false. The callbacks are held by reference and must outlive it.
class FileSink : public Sink {
 public:
  FileSink(const std::filesystem::path& file, const FetchStart& on_start, const FetchChunk& on_chunk)
      : on_start_(on_start), on_chunk_(on_chunk) {
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw UpdateError("the update could not be saved: " + std::string(std::strerror(errno)), errno);
  }
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void start(std::optional<uint64_t> announced) override {
    if (on_start_) on_start_(announced);
  }
  bool write(const char* data, size_t len) override {
    for (size_t done = 0; done < len;) {
      ssize_t n = ::write(fd_, data + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = errno;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    if (on_chunk_) on_chunk_(len);
    return true;
  }
  // Needed after a complete download, because fsync and close can report errors that write did
  // not. The destructor ignores such errors; setting fd_ to -1 keeps it from closing the
  // descriptor a second time.
  void finish() {
    if (error_ == 0 && ::fsync(fd_) != 0) error_ = errno;
    if (::close(fd_) != 0 && error_ == 0) error_ = errno;
    fd_ = -1;
    check();
  }
  void check() const {
    if (error_ != 0) throw UpdateError("the update could not be saved: " + std::string(std::strerror(error_)), error_);
  }

 private:
  int fd_ = -1;
  int error_ = 0;
  const FetchStart& on_start_;
  const FetchChunk& on_chunk_;
};

}  // namespace

FetchUrl parse_fetch_url(std::string_view url, bool allow_loopback_http) {
  FetchUrl out;
  std::string_view rest;
  if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
  } else if (url.substr(0, 7) == "http://" && allow_loopback_http) {
    out.https = false;
    out.port = 80;
    rest = url.substr(7);
  } else {
    throw bad_url();
  }
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '#' || c == '\\') throw bad_url();
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) throw bad_url();
  std::string_view host = authority, port;
  // Brackets let an IPv6 address contain colons: "[::1]:8443" gives host "::1" and port "8443".
  // Without them the first colon starts the port, so a bare "::1" has an empty host and is
  // refused.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad_url();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw bad_url();
      port = after.substr(1);
      if (port.empty()) throw bad_url();
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) throw bad_url();
  }
  if (host.empty()) throw bad_url();
  for (char c : host) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':';
    if (!ok) throw bad_url();
  }
  if (!port.empty()) {
    // At most five digits keeps stoi in range; the next check then refuses 0 and anything above
    // 65535.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) throw bad_url();
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) throw bad_url();
    out.port = p;
  }
  out.host = std::string(host);
  if (!out.https && !is_loopback(out.host)) throw bad_url();
  return out;
}

std::string fetch_text(const std::string& url, uint64_t max_bytes, const FetchOptions& options) {
  TextSink sink;
  fetch(url, max_bytes, options, sink);
  return std::move(sink.body);
}

// The file is created before the first request, so an unusable path fails without network traffic.
// A failed download leaves the file behind, empty or partly written; this function does not remove
// it.
void fetch_file(const std::string& url, const std::filesystem::path& file, uint64_t max_bytes,
                const FetchOptions& options, const FetchStart& on_start, const FetchChunk& on_chunk) {
  FileSink sink(file, on_start, on_chunk);
  try {
    fetch(url, max_bytes, options, sink);
  } catch (...) {
    sink.check();  // a failed write is the better reason
    throw;
  }
  sink.finish();
}

}  // namespace qm::desktop
