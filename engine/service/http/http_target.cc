/*
 * Turns a raw request target into a path and decoded query values. The target is split at its
 * first "?", the path is kept undecoded, and the query is cut into fields before anything is
 * decoded, so an escaped "&" or "=" stays part of its value. Decoded text is always valid UTF-8.
 * Numbers are read from the query afterwards and forced into the caller's range.
 */
#include "engine/service/http/http_target.h"

#include <limits>

#include "engine/service/api_error.h"

namespace qm::http {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t utf8_sequence(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n;
  // The second byte's range is narrowed for some lead bytes to shut out overlong forms (E0, F0)
  // and code points above U+10FFFF (F4).
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return n;
}

std::string valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i);
    if (n == 0) {
      // Only one byte is skipped after a failure, so a valid character right behind it survives:
      // E2 82 41 becomes two replacement characters and "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An incomplete or non-hex escape is kept as plain text: "%4" and "%zz" come out unchanged.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_as_blank) {
      bytes += ' ';
    } else {
      bytes += c;
    }
  }
  // Validation waits until all escapes are decoded, since one character can span several: "%C3%A9"
  // is a single two-byte character.
  return valid_utf8(bytes);
}

Query::Query(std::string_view text) {
  size_t start = 0;
  // The last field sets start to size + 1, which ends the loop; an empty text gives one empty
  // field, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find_first_of("&", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view field = text.substr(start, end - start);
    start = end + 1;
    size_t eq = field.find('=');
    if (field.empty() || eq == std::string_view::npos) continue;  // no value: left out
    std::string name = percent_decode(field.substr(0, eq), true);
    std::string value = percent_decode(field.substr(eq + 1), true);
    if (value.empty()) continue;
    // A repeated name gathers its values in order of arrival: "a=1&b&a=2&c=" gives a the values 1
    // and 2, and neither b nor c is stored.
    auto it = items_.begin();
    while (it != items_.end() && it->first != name) ++it;
    if (it == items_.end()) {
      items_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
    } else {
      it->second.push_back(std::move(value));
    }
  }
}

// The reference points into this query, or to a shared empty list for an unknown name, so it must
// not outlive the query.
const std::vector<std::string>& Query::all(std::string_view name) const {
  static const std::vector<std::string> none;
  for (const auto& [key, values] : items_)
    if (key == name) return values;
  return none;
}

std::optional<std::string> Query::first(std::string_view name) const {
  const auto& values = all(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

Target split_target(std::string_view target) {
  Target out;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are dropped, so "/echo/?a=1" has the path "/echo", while "/" or an empty path
  // becomes "/".
  out.path = path.empty() ? "/" : std::string(path);
  if (q != std::string_view::npos) out.query = Query(target.substr(q + 1));
  return out;
}

// The fallback is clamped too, not just a value from the query. With bounds 1 to 50, "-7" gives 1
// and "900" gives 50, while "5x" throws a 400.
int64_t qint(const Query& query, std::string_view name, int64_t fallback, int64_t lo, int64_t hi) {
  int64_t value = fallback;
  if (auto text = query.first(name)) {
    std::string_view s = *text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    if (s.empty()) throw ApiError(400, std::string(name) + " must be a number");
    // Digits past the range saturate; the bounds below bring the value back in.
    constexpr int64_t CAP = std::numeric_limits<int64_t>::max() / 10 - 10;
    int64_t magnitude = 0;
    for (char c : s) {
      if (c < '0' || c > '9') throw ApiError(400, std::string(name) + " must be a number");
      // Below CAP another digit can't overflow, and negating the result is safe as well. Later
      // digits are still checked but no longer counted, so lo and hi must lie within plus or minus
      // CAP for the clamp to be exact.
      if (magnitude < CAP) magnitude = magnitude * 10 + (c - '0');
    }
    value = negative ? -magnitude : magnitude;
  }
  if (value < lo) value = lo;
  if (value > hi) value = hi;
  return value;
}

}  // namespace qm::http
