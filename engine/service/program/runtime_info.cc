/*
 * Probes whether an IPv4 address and port can be bound, and picks the port a server should ask
 * for. select_port tries the wanted port and then the ones above it, and each probe in
 * _port_is_free first turns the host into an address through ipv4_of. Nothing is reserved between
 * calls: the probe socket is closed before the answer is returned, so a result describes that
 * moment alone.
 */
#include "engine/service/program/runtime_info.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "common/log.h"
#include "common/text/json.h"

namespace qm {
namespace {

const Logger& log() {
  static const Logger logger("quillmoor.engine");
  return logger;
}

// The IPv4 address of a host name or dotted address; false when it has none.
bool ipv4_of(const std::string& host, in_addr& out) {
  if (host.empty() || host == "0.0.0.0") {
    out.s_addr = htonl(INADDR_ANY);
    return true;
  }
  if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace

bool _port_is_free(const std::string& host, int port) {
  // The range is checked before the cast to uint16_t below, which would turn 65536 into 0, a
  // request for any port.
  if (port < 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!ipv4_of(host, addr.sin_addr)) return false;
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  bool free = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(sock);
  return free;
}

std::string port_in_use_text(int port) {
  return "port " + std::to_string(port) + " is already in use — is another copy of this bot running?";
}

int select_port(const std::string& host, int port, int tries, bool strict) {
  if (port == 0) return 0;
  if (_port_is_free(host, port)) return port;
  if (strict) throw PortInUse(port_in_use_text(port));
  for (int k = 1; k <= tries; ++k) {
    int candidate = port + k;
    // Near the top of the range fewer than tries ports are probed: from 65530 the last candidate
    // is 65535, and k = 6 ends the loop.
    if (candidate > 65535) break;
    if (_port_is_free(host, candidate)) {
      log().warning("port " + std::to_string(port) + " is in use — using " + std::to_string(candidate) + " instead");
      return candidate;
    }
  }
  return port;
}

}  // namespace qm
