// Trimming over a small UTF-8 decoder that follows Unicode's table of well-formed sequences.
#include "desktop/remote/trim_space.h"

#include <cstdint>

namespace qm::desktop {

namespace {

// Decodes one sequence at `i`: its code point and length, or length 0 when it is ill-formed.
struct Step {
  char32_t cp = 0;
  size_t len = 0;
  size_t bad = 0;
};

Step decode(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1, 0};
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, 0, k};
    uint8_t d = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return {0, 0, k};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, need + 1, 0};
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_space(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    Step st = decode(text, begin);
    if (st.len == 0 || !is_space(st.cp)) break;
    begin += st.len;
  }
  while (end > begin) {
    size_t start = end - 1;  // back up to the lead byte of the last sequence
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    Step st = decode(text, start);
    if (st.len == 0 || start + st.len != end || !is_space(st.cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace qm::desktop
