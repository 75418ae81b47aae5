// The answers read from files other than the state file: stored candles and the log tail.
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/candle_store.h"
#include "engine/core/errors.h"
#include "engine/core/market.h"
#include "engine/service/api/views.h"

namespace qm {
namespace {

// Builds two JSON answers from files on disk. For candles, the pair, timeframe and limit are
// checked in that order, the whole stored series is loaded, and its newest part is copied out. For
// the log, at most the last 524,288 bytes are read, made valid UTF-8, split into lines and cut to
// the newest ones. Repair comes before splitting, so every line that reaches the JSON is well
// formed. A bad request throws, while an absent log gives an empty list.
constexpr std::streamoff LOG_TAIL_BYTES = 524'288;

// A whole decimal number as Python's int() reads one (blanks around, a sign); nullopt for
// anything else. Numbers too long for 64 bits are held at the largest value of their sign:
// a candle count never comes near them.
std::optional<int64_t> whole_number(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  while (n > i && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Empty text, blanks alone and a lone sign all end here.
  if (i == n) return std::nullopt;
  int64_t v = 0;
  bool prev_digit = false;
  for (; i < n; ++i) {
    const char ch = s[i];
    // An underscore counts just between two digits: "1_000" reads as 1000, while "_1", "1_" and
    // "1__0" fall through to the digit test and are refused.
    if (ch == '_' && prev_digit && i + 1 < n && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      prev_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    prev_digit = true;
    // Below this bound v * 10 + 9 still fits in 64 bits. Once v is INT64_MAX it stays there, and
    // negating it below cannot overflow.
    if (v < INT64_MAX / 10) v = v * 10 + (ch - '0');
    else v = INT64_MAX;
  }
  return neg ? -v : v;
}

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed part, as Python's "replace" decoding does).
std::string utf8_replaced(const std::string& in) {
  static const std::string REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    // These bounds apply to the second byte alone. The narrowed cases rule out overlong forms (E0,
    // F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    // Stray continuation bytes and the leads C0, C1 and F5 to FF begin no sequence, so each is
    // replaced by itself.
    if (need == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const unsigned char d = s[j];
      const unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    if (got == need) out.append(in, i, j - i);
    else out += REPLACEMENT;
    // j stops at the byte that did not fit, which is then read as a possible start. In E2 82 20
    // the first two bytes become one U+FFFD and the space survives.
    i = j;
  }
  return out;
}

// Lines split at "\n", "\r\n" and "\r", without their ends; no empty last line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // Skipping the "\n" of a "\r\n" pair keeps it from adding an empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Json candles_payload(const std::filesystem::path& candle_dir, const CandleQuery& query,
                     std::string_view default_tf) {
  if (!query.pair || query.pair->empty())
    throw ApiError(400, "pair is required, e.g. /candles?pair=BTC/USD");
  // An empty tf counts as absent and takes the default.
  const std::string tf = query.tf && !query.tf->empty() ? *query.tf : std::string(default_tf);
  const auto tf_min = timeframe_minutes(tf);
  if (!tf_min) {
    std::string names;
    for (const auto& [name, minutes] : TIMEFRAMES)
      names += (names.empty() ? "'" : ", '") + std::string(name) + "'";
    throw ApiError(400, "tf must be one of [" + names + "]");
  }
  int64_t limit = 500;
  if (query.limit && !query.limit->empty()) {
    auto v = whole_number(*query.limit);
    if (!v) throw ValueError("limit must be a whole number, not '" + *query.limit + "'");
    limit = *v;
  }
  Candles candles;
  {
    CandleStore store(candle_dir);
    candles = store.load(*query.pair, *tf_min);
  }
  // A limit of zero or less, or one not below the series length, keeps the whole series. With 3
  // candles and a limit of 2, from is 1. Testing for a positive limit first keeps the unsigned
  // cast from turning a negative into a huge number.
  const size_t from = limit > 0 && static_cast<uint64_t>(limit) < candles.size()
                          ? candles.size() - static_cast<size_t>(limit)
                          : 0;
  Json list = Json::array();
  for (size_t i = from; i < candles.size(); ++i) {
    const Candle& k = candles[i];
    list.push_back(Json::object({{"t", k.t}, {"o", k.o}, {"h", k.h}, {"l", k.l}, {"c", k.c}, {"v", k.v}}));
  }
  Json out = Json::object();
  out["pair"] = *query.pair;
  out["timeframe"] = tf;
  out["candles"] = std::move(list);
  return out;
}

Json read_log(const std::optional<std::filesystem::path>& path, int64_t lines) {
  Json out = Json::object();
  out["path"] = path ? Json(path->string()) : Json(nullptr);
  out["lines"] = Json::array();
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return out;
  // Binary mode keeps the offsets in bytes and leaves "\r" for split_lines.
  std::ifstream f(*path, std::ios::binary);
  if (!f) return out;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  // The cut may fall inside a line or a character, so the first line can be a fragment.
  const std::streamoff from = size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0;
  f.seekg(from);
  std::string bytes(static_cast<size_t>(size - from), '\0');
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Drops the zero padding if fewer bytes arrived than were measured.
  bytes.resize(static_cast<size_t>(f.gcount()));
  const auto all = split_lines(utf8_replaced(bytes));
  // Unlike the candle limit, zero or less here means no lines.
  const size_t keep = lines > 0 ? std::min(all.size(), static_cast<size_t>(lines)) : 0;
  for (size_t i = all.size() - keep; i < all.size(); ++i) out["lines"].push_back(all[i]);
  return out;
}

}  // namespace qm
