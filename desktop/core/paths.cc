// Per-user folders and the wall clock.
#include "desktop/core/paths.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace qm::desktop {
namespace {

// Works out the per-user folders from environment variables, and holds the UTF-8 checks that those
// and other texts go through. A variable that is unset or not valid UTF-8 counts as absent, so the
// caller moves on to its next choice. Both valid_utf8 and lossy_utf8 walk the text with
// utf8_sequence, whose 0 marks a bad byte.
std::optional<std::string> utf8_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8_sequence(const std::string& text, size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char c = s[i];
  size_t len;
  uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    // A continuation byte (10xxxxxx) or one from 0xF8 up can't begin a sequence.
    return 0;
  }
  // Must precede the loop, which would otherwise read past the end of a cut-off sequence.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  static constexpr uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, such as C0 80, whose value 0 is below the two-byte minimum 0x80, and
  // surrogates.
  if (cp < SMALLEST[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool valid_utf8(const std::string& text) {
  for (size_t i = 0, n; i < text.size(); i += n)
    if ((n = utf8_sequence(text, i)) == 0) return false;
  return true;
}

std::string lossy_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps one byte, not the length the lead byte promised, so E2 82 41 becomes two replacement
      // characters and then A.
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::filesystem::path home_dir() {
  if (auto home = utf8_variable("HOME")) return *home;
  if (auto profile = utf8_variable("USERPROFILE")) return *profile;
  return ".";
}

std::filesystem::path settings_dir() { return home_dir() / ".quillmoor"; }

std::filesystem::path desktop_data_dir() {
  // A relative or empty value is ignored, so the folder can't depend on the working directory
  // through this variable.
  if (auto xdg = utf8_variable("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg) / "Quillmoor";
  return home_dir() / ".local" / "share" / "Quillmoor";
}

uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

}  // namespace qm::desktop
