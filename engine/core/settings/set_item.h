// One "key=value" setting override of a command line (--set), as the engine program and
// the developer tools read it: the value is JSON when it looks like JSON, else plain text.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/text/json.h"

namespace qm::settings {

// Splits an item at its first "=" into key and value. The value is read as JSON when it is
// empty or begins with "[", "{", "t", "f", a digit, "-" or "." ("true", "false", numbers,
// lists and objects), and taken as text otherwise. ValueError for an item without "=" and
// for a value read as JSON that does not parse (so "timeframe=4h" and "entry_engine=trend"
// are refused: they begin like JSON).
std::pair<std::string, Json> parse_set_item(std::string_view item);

}  // namespace qm::settings
