// The server address that the user types ("203.0.113.10", "admin@srv-1:2222",
// "ssh://root@host/"): its parsed form, checked so that nothing in it can become an ssh
// option or reach a shell. Never stored; every SSH call parses the saved text again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/remote/result.h"

namespace qm::desktop {

struct ServerAddress {
  std::string user;  // never empty; "root" when the text names none
  std::string host;  // never empty; ASCII letters, digits, "-" and "." only
  std::optional<uint16_t> port;
  bool operator==(const ServerAddress&) const = default;
};

// Trims white space, leading "ssh://" and trailing "/", then splits "user@host:port".
// Fails with the first problem, checked in the order: empty, port, host, user.
Result<ServerAddress> parse_server_address(const std::string& text);

}  // namespace qm::desktop
