// Release versions as the updater compares them: three whole numbers major.minor.patch,
// compared numerically part by part ("0.1.10" is newer than "0.1.9").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
  std::string text() const;
};

// Reads "major.minor.patch": each part one to nine decimal digits, no sign, no blanks, no
// leading zero on a part longer than one digit, nothing before or after; else nullopt.
std::optional<Version> parse_version(std::string_view text);

}  // namespace qm::desktop
