// Joining texts into one line, the way lists of pairs, keys and problems appear in messages
// and event lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

// The parts with sep between them ("" for none).
inline std::string joined(const std::vector<std::string>& parts, std::string_view sep = ", ") {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace qm::text
