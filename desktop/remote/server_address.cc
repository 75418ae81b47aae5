// Parsing of the typed server address. A leading "-" is refused in the user and the host,
// so neither can be read by ssh or by the installer as an option.
#include "desktop/remote/server_address.h"

#include <algorithm>

#include "desktop/core/paths.h"
#include "desktop/remote/trim_space.h"

namespace qm::desktop {

namespace {

constexpr std::string_view EMPTY_MESSAGE = "Type the server's address (its IP address, like 203.0.113.10).";

// Spelled out because std::isalnum depends on the locale and is undefined for negative char
// values, which bytes of UTF-8 text can be.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `extra` holds the punctuation allowed besides letters and digits. The empty test has to come
// first, since front() needs a character.
bool word_of(const std::string& s, std::string_view extra) {
  if (s.empty() || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return ascii_alnum(c) || extra.find(c) != std::string_view::npos; });
}

// Decimal 0..65535 with an optional leading "+".
std::optional<uint16_t> read_port(std::string_view text) {
  // One sign is dropped: "+22" is 22, "++22" fails at the second sign, and "+" alone fails as
  // empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so value can't pass 655359 and no length of input overflows it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<ServerAddress> parse_server_address(const std::string& text) {
  std::string s = trim_space(lossy_utf8(text));
  while (s.starts_with("ssh://")) s.erase(0, 6);
  while (s.ends_with("/")) s.pop_back();
  if (s.empty()) return Result<ServerAddress>::failure(std::string(EMPTY_MESSAGE));

  ServerAddress a;
  std::string rest;
  // The first "@" splits, so a second one lands in the host and is refused there. "@host" keeps
  // its empty user and fails instead of becoming root.
  if (size_t at = s.find('@'); at != std::string::npos) {
    a.user = s.substr(0, at);
    rest = s.substr(at + 1);
  } else {
    a.user = "root";
    rest = s;
  }
  size_t colon = rest.rfind(':');
  // Only a lone colon marks a port. "2001:db8::1" has several, so it stays whole as the host and
  // the check below refuses it.
  if (colon != std::string::npos && rest.find(':') == colon) {
    std::string port_text = rest.substr(colon + 1);
    a.port = read_port(port_text);
    if (!a.port) return Result<ServerAddress>::failure("'" + port_text + "' isn't a port number");
    a.host = rest.substr(0, colon);
  } else {
    a.host = rest;
  }
  if (!word_of(a.host, "-.")) return Result<ServerAddress>::failure("'" + a.host + "' doesn't look like a server address");
  if (!word_of(a.user, "-._")) return Result<ServerAddress>::failure("'" + a.user + "' doesn't look like a user name");
  return a;
}

}  // namespace qm::desktop
