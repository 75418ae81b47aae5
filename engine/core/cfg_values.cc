/*
 * Reads single settings out of a JSON object and checks each one's type and range on the way.
 * Every typed read fetches its value through get, which reports a missing key, and then raises its
 * own ValueError if the value does not fit. Nothing falls back to a default.
 */
#include "engine/core/cfg_values.h"

#include <cmath>

#include "engine/core/errors.h"
#include "engine/core/indicators.h"

namespace qm::cfg {
namespace {
// Being noreturn, it lets callers use the value right after their check without another branch.
[[noreturn]] void bad(std::string_view key, std::string_view what, const Json& v) {
  throw ValueError("setting " + std::string(key) + " must be " + std::string(what) + ", got " +
                   text::py_text(v));
}
}  // namespace

// The reference points into cfg, so it must not outlive the record.
const Json& get(const Json& cfg, std::string_view key) {
  if (cfg.is_object()) {
    auto it = cfg.find(key);
    if (it != cfg.end()) return *it;
  }
  throw ValueError("setting " + std::string(key) + " is missing");
}

double number(const Json& cfg, std::string_view key) {
  const Json& v = get(cfg, key);
  auto d = text::number(v);
  if (!d || !std::isfinite(*d)) bad(key, "a number", v);
  return *d;
}

bool flag(const Json& cfg, std::string_view key) {
  const Json& v = get(cfg, key);
  if (!v.is_boolean()) bad(key, "true or false", v);
  return v.get<bool>();
}

std::string text(const Json& cfg, std::string_view key) {
  const Json& v = get(cfg, key);
  if (!v.is_string()) bad(key, "a text", v);
  return v.get<std::string>();
}

int length(const Json& cfg, std::string_view key) {
  const Json& v = get(cfg, key);
  auto d = text::number(v);
  if (!d) bad(key, "a whole number of at least 1", v);
  if (!is_length(*d)) bad(key, "a whole number of at least 1", v);
  // is_length has to pass before this cast, since converting a double outside int's range is
  // undefined.
  return static_cast<int>(*d);
}

std::string_view choice(const Json& cfg, std::string_view key,
                        std::initializer_list<std::string_view> options) {
  const Json& v = get(cfg, key);
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Returns the caller's option, not the text inside cfg, so the view stays valid after the
    // record is gone as long as the option's own characters live, as with literals.
    for (std::string_view o : options)
      if (o == s) return o;
  }
  // Reached by an unknown text and by a value that is not a text; options a and b are listed as
  // "a, b".
  std::string list;
  for (std::string_view o : options) list += (list.empty() ? "" : ", ") + std::string(o);
  throw ValueError("setting " + std::string(key) + " must be one of " + list + ", got " +
                   text::py_text(v));
}

}  // namespace qm::cfg
