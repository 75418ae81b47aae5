/*
 * Writes Json values as JSON text or as message text, and reads numbers out of them without silent
 * wrapping. dump() starts write(), which recurses through objects and arrays and appends
 * everything to one string, leaving texts to write_string() and numbers to write_number().
 * value_text() and py_text() serve messages and fall back on dump() for kinds they do not handle
 * themselves.
 */
#include "common/text/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text/number_text.h"

namespace qm::text {
namespace {

void write_string(std::string& out, const std::string& s, bool ensure_ascii) {
  // Most texts (every key, most values) are printable ASCII with nothing to escape: those
  // are written as they are. Anything else takes nlohmann's escaping, the standard one.
  bool plain = true;
  // The unsigned type matters: as a signed char, a UTF-8 byte would be negative and count as below
  // 0x20. Bytes from 0x80 up leave the short path even when ensure_ascii is off, so that their
  // encoding gets checked.
  for (unsigned char c : s)
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
      plain = false;
      break;
    }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw and
  // lose the whole dump.
  out += Json(s).dump(-1, ' ', ensure_ascii, Json::error_handler_t::replace);
}

void write_number(std::string& out, const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // The longest results, INT64_MIN and UINT64_MAX, take 20 characters, so to_chars cannot run
    // out of room. It writes no terminator, hence the append up to res.ptr.
    char buf[24];
    auto res = v.is_number_unsigned()
                   ? std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>())
                   : std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
    out.append(buf, res.ptr);
    return;
  }
  double d = v.get<double>();
  // JSON has no spelling for infinity or NaN, and repr() would give "inf" or "nan", which parsers
  // reject.
  out += std::isfinite(d) ? repr(d) : "null";
}

// depth is the level of v itself: its members go one level deeper and its closing bracket returns
// to depth. With indent 2 at depth 1, members get 4 blanks and the bracket 2. Callers of newline()
// first check indent >= 0, since a negative product would turn into a huge size; indent 0 still
// breaks lines, without blanks.
void write(std::string& out, const Json& v, int indent, int depth, bool ensure_ascii) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        write_string(out, it.key(), ensure_ascii);
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1, ensure_ascii);
      }
      if (indent >= 0) newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(depth + 1);
        write(out, item, indent, depth + 1, ensure_ascii);
      }
      if (indent >= 0) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>(), ensure_ascii);
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      write_number(out, v);
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    // Binary and discarded values end up here.
    default:
      out += v.dump();
      return;
  }
}

}  // namespace

std::string dump(const Json& v, int indent, bool ensure_ascii) {
  std::string out;
  write(out, v, indent, 0, ensure_ascii);
  return out;
}

Json parse(const std::string& s) { return Json::parse(s); }

bool is_number(const Json& v) { return v.is_number(); }

// Integers beyond 2^53 may be rounded to the nearest double; whole_number() keeps them exact.
std::optional<double> number(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<int64_t> whole_number(const Json& v) {
  // Unsigned first: is_number_integer() holds for unsigned numbers too, and one above
  // INT64_MAX would wrap to a negative value.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // The negated range test also refuses NaN, for which every comparison is false. Its bound lies
    // a little inside int64's limit of about 9.22e18, so a float just under that limit is refused
    // although the same value as an integer is accepted. 7.0 gives 7, while 7.5 differs from its
    // truncation and gives nullopt.
    double d = v.get<double>();
    // The range test comes first: only then is the conversion defined.
    if (!(d >= -9.2e18 && d <= 9.2e18) || std::trunc(d) != d) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string value_text(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) return repr(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  return dump(v);
}

// Lists and objects call this again for their elements, so a text is quoted at any depth;
// value_text() returns a text bare. Object members keep their insertion order.
std::string py_text(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number()) return value_text(v);
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += py_text(v[i]);
    }
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += "'" + it.key() + "': " + py_text(it.value());
    }
    return out + "}";
  }
  return dump(v);
}

}  // namespace qm::text
