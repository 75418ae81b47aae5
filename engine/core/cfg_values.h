// Typed reads of single values from a settings record (a flat JSON object). A record
// restored from a saved snapshot is not validated again, so each read checks the value's
// presence and type and throws ValueError naming the key instead of guessing.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/text/json.h"

namespace qm::cfg {

// The value of key; ValueError "setting <key> is missing" when cfg is not an object or
// lacks the key.
const Json& get(const Json& cfg, std::string_view key);

// A JSON number (true and false are not numbers) that is finite.
double number(const Json& cfg, std::string_view key);

// true or false.
bool flag(const Json& cfg, std::string_view key);

// A text.
std::string text(const Json& cfg, std::string_view key);

// A count of candles: a whole number from 1 to INT_MAX.
int length(const Json& cfg, std::string_view key);

// A text that must be one of the options (answered as that option); ValueError "setting
// <key> must be one of <a, b, ...>, got <value>" otherwise.
std::string_view choice(const Json& cfg, std::string_view key,
                        std::initializer_list<std::string_view> options);

}  // namespace qm::cfg
