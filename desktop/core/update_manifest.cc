/*
 * Turns the JSON text of an update manifest into a Manifest, and builds the JSON description of an
 * update from one. parse_manifest throws at the first broken rule, so a returned Manifest has a
 * version, an address and a signature, while notes and date may be absent. The address and
 * signature are only checked for being non-empty text here.
 */
#include "desktop/core/update_manifest.h"

#include "desktop/core/update_error.h"

namespace qm::desktop {
namespace {

const UpdateError bad_manifest(std::string_view what) {
  return UpdateError("the update manifest is not valid: " + std::string(what));
}

// Reads exactly n digits and answers false rather than reading past the end. value is meaningful
// only after true.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// month must already be 1 to 12, as it indexes the table; the caller tests that earlier in the
// same condition. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : DAYS[month - 1];
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// A null counts as absent, but an empty string is returned as it is; required_text refuses both.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw bad_manifest(std::string(key) + " must be text");
  return it->get<std::string>();
}

std::string required_text(const Json& obj, const char* key) {
  auto value = optional_text(obj, key);
  if (!value || value->empty()) throw bad_manifest(std::string(key) + " is missing");
  return *value;
}

}  // namespace

// Keeps the given time and offset without converting to UTC, and leaves the hour unpadded:
// "2024-02-29T07:05:09.120Z" becomes "2024-02-29 7:05:09.12 +00:00:00".
std::optional<std::string> update_date_text(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  size_t at = 19;
  std::string fraction;
  if (at < s.size() && s[at] == '.') {
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') fraction += s[at++];
    // The limit of nine digits applies before trailing zeros are dropped. One digit stays in any
    // case, so ".000" becomes "0".
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  } else {
    fraction = "0";
  }
  std::string offset;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    offset = "+00:00:00";
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = std::string(1, s[at]) + two(oh) + ":" + two(om) + ":00";
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return std::string(s.substr(0, 4)) + "-" + two(month) + "-" + two(day) + " " + std::to_string(hour) + ":" +
         two(minute) + ":" + two(second) + "." + fraction + " " + offset;
}

Manifest parse_manifest(std::string_view body) {
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value and
  // gets the same UpdateError as a document that is not an object.
  Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) throw bad_manifest("it is not a JSON object");
  Manifest m;
  m.version_text = required_text(doc, "version");
  auto version = parse_version(m.version_text);
  if (!version) throw bad_manifest("version must be major.minor.patch");
  m.version = *version;
  m.notes = optional_text(doc, "notes");
  if (auto pub = optional_text(doc, "pub_date")) {
    m.date = update_date_text(*pub);
    if (!m.date) throw bad_manifest("pub_date must be an RFC 3339 time");
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) throw bad_manifest("platforms is missing");
  auto entry = platforms->find(std::string(UPDATE_PLATFORM));
  if (entry == platforms->end() || !entry->is_object())
    throw bad_manifest("it offers no package for " + std::string(UPDATE_PLATFORM));
  m.url = required_text(*entry, "url");
  m.signature = required_text(*entry, "signature");
  return m;
}

Json update_info(const Manifest& manifest, std::string_view current_version) {
  Json info = Json::object();
  info["version"] = manifest.version_text;
  info["current_version"] = std::string(current_version);
  // Absent notes and date are written as null, so both keys are present in every result.
  info["notes"] = manifest.notes ? Json(*manifest.notes) : Json(nullptr);
  info["date"] = manifest.date ? Json(*manifest.date) : Json(nullptr);
  return info;
}

}  // namespace qm::desktop
