/*
 * Converts bytes to base64 text and back by moving bits through a small accumulator. Both encoders
 * share one loop and differ only in alphabet and padding. The decoder runs the reverse loop over a
 * lookup table that is built at compile time from the standard alphabet.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace qm {
namespace {

constexpr std::string_view STANDARD =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : bytes) {
    acc = (acc << 8) | uint8_t(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  // One or two bytes past a group of three leave 2 or 4 bits, filled up with zeros on the right.
  // "M" (01001101) gives 19 "T", then 01 becomes 010000 = 16 "Q": "TQ", or "TQ==" padded.
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  if (pad)
    while (out.size() % 4 != 0) out += '=';
  return out;
}

constexpr std::array<int8_t, 256> decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < STANDARD.size(); ++i) t[uint8_t(STANDARD[i])] = int8_t(i);
  return t;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, STANDARD, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, URL_SAFE, false); }

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr auto TABLE = decode_table();
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  // The length is a multiple of 4 here, so text that is not empty has a second-last character to
  // look at.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    int8_t v = TABLE[uint8_t(text[i])];
    if (v < 0) return std::nullopt;  // also "=" before the end
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace qm
