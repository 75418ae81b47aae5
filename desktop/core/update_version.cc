/*
 * Turns version text into three numbers in one left-to-right pass, and back again; accepted text
 * survives the round trip unchanged because leading zeros are refused.
 */
#include "desktop/core/update_version.h"

#include <array>

namespace qm::desktop {

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<Version> parse_version(std::string_view text) {
  std::array<uint32_t, 3> parts{};
  size_t pos = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    size_t digits = end - pos;
    // Nine digits keep value within uint32_t: 999999999 fits, while ten digits could pass
    // 4294967295 and wrap.
    if (digits == 0 || digits > 9 || (digits > 1 && text[pos] == '0')) return std::nullopt;
    uint32_t value = 0;
    for (size_t k = pos; k < end; ++k) value = value * 10 + static_cast<uint32_t>(text[k] - '0');
    parts[i] = value;
    if (i + 1 < parts.size()) {
      if (end >= text.size() || text[end] != '.') return std::nullopt;
      pos = end + 1;
    } else if (end != text.size()) {
      return std::nullopt;
    }
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace qm::desktop
