// One "key=value" setting override of a command line (--set), as the engine program and
// the developer tools read it: the value is JSON when it looks like JSON, else plain text.
// A key that no setting has is kept (the record carries it unused) with a warning.
#pragma once

#include <optional>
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

// The one warning line for a --set key that no setting has, or nullopt for a setting's key:
// "warning: --set <key>: no setting has this key (nearest: <known key>); it is kept but
// means nothing to the bot". The nearest key is the one fewest single-letter edits away
// (the first in table order on a tie).
std::optional<std::string> unknown_key_warning(std::string_view key);

}  // namespace qm::settings
