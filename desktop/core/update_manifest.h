// The release manifest the updater fetches and the `UpdateInfo` answer made from it. The
// manifest is a JSON object: `version` ("major.minor.patch"), `notes` (text, optional),
// `pub_date` (RFC 3339, optional) and `platforms` with, for "linux-x86_64", the package's
// `url` and `signature` (the text of its minisign signature file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/update_version.h"
#include "common/text/json.h"

namespace qm::desktop {

inline constexpr std::string_view UPDATE_PLATFORM = "linux-x86_64";

struct Manifest {
  Version version;
  std::string version_text;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // pub_date in the answer's form (update_date_text)
  std::string url;                  // the package; checked later by the downloader
  std::string signature;
};

// Reads a manifest body; anything that does not follow the format is an UpdateError.
Manifest parse_manifest(std::string_view body);

// An RFC 3339 time ("2026-10-12T09:30:00Z", fraction and offset optional parts) in the
// answer's form "2026-10-12 9:30:00.0 +00:00:00": the date, the hour without a leading zero,
// minutes, seconds with at least one fraction digit, the UTC offset with seconds. nullopt
// when the text is not a valid RFC 3339 time.
std::optional<std::string> update_date_text(std::string_view rfc3339);

// `UpdateInfo`: version, current_version, notes (or null), date (or null), in that order.
Json update_info(const Manifest& manifest, std::string_view current_version);

}  // namespace qm::desktop
