// JSON values of the engine: insertion-ordered objects, and the one writer that every
// answer, file and snapshot goes through (whole numbers stay whole, fractional numbers
// keep their point, non-finite numbers become null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

using Json = nlohmann::ordered_json;

namespace text {

// Writes a value. indent < 0: compact ("," and ":"); otherwise one member a line with that
// many blanks per level and ": " after keys. ensure_ascii writes non-ASCII as \uXXXX.
std::string dump(const Json& v, int indent = -1, bool ensure_ascii = false);

// Parses a text, throwing nlohmann::json::parse_error on bad JSON.
Json parse(const std::string& s);

// A JSON number (true and false are not numbers).
bool is_number(const Json& v);

// A number's value as double; nullopt for anything that is not a number.
std::optional<double> number(const Json& v);

// A number holding a whole value within int64 (an integer, or a float with nothing after
// the point); nullopt for anything else, out-of-range values included.
std::optional<int64_t> whole_number(const Json& v);

// A value as it appears inside a message: whole numbers without a point (5), fractional
// numbers in their shortest form with a point (1.0, 0.035, 5e-05), texts as they are,
// anything else as compact JSON.
std::string value_text(const Json& v);

// A value as Python writes it in a list or message: texts between single quotes, true as
// True, false as False, null as None, numbers as value_text, lists as [a, b].
std::string py_text(const Json& v);

}  // namespace text
}  // namespace qm
