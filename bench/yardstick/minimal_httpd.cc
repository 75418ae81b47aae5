// The yardstick of the engine's read-route benchmark (engine_load_bench): the smallest
// server the same HTTP library makes, answering GET /status and GET /positions with a
// fixed JSON body behind the same bearer check and with the same headers as the engine.
//   minimal_httpd <token> <status body bytes> <positions body bytes>
// It listens on a free port of 127.0.0.1, prints "port <n>" on standard output and serves
// until it is killed. The library's defaults apply but for the three the engine's server
// sets otherwise, so that the two servers differ only in what they do per request.
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <httplib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// A JSON object of exactly `bytes` bytes (at least 12).
std::string body_of(size_t bytes) {
  const std::string head = "{\"pad\":\"";
  const std::string tail = "\"}";
  size_t fill = bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0;
  return head + std::string(fill, 'x') + tail;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: minimal_httpd <token> <status bytes> <positions bytes>\n");
    return 2;
  }
  const auto expected = digest(std::string("Bearer ") + argv[1]);
  const std::string status = body_of(std::strtoul(argv[2], nullptr, 10));
  const std::string positions = body_of(std::strtoul(argv[3], nullptr, 10));

  httplib::Server server;
  // What the engine's server sets where the library's defaults differ: 1,000 requests on a
  // connection (the library closes it after 5), a worker for each of 64 connections (the
  // library has one per processor), and no delay for small writes (the library waits for
  // the peer's acknowledgement before it sends the body after the head, about 40 ms a
  // request on a kept connection).
  server.set_keep_alive_max_count(1000);
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_tcp_nodelay(true);
  auto route = [&expected](const std::string& body) {
    return [&expected, &body](const httplib::Request& req, httplib::Response& res) {
      const auto given = digest(req.get_header_value("Authorization"));
      res.set_header("Cache-Control", "no-store");
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
      if (CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0) {
        res.status = 401;
        res.set_content("{\"error\":\"invalid or missing token\"}", "application/json; charset=utf-8");
        return;
      }
      res.set_content(body, "application/json; charset=utf-8");
    };
  };
  server.Get("/status", route(status));
  server.Get("/positions", route(positions));
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "minimal_httpd: cannot listen\n");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
