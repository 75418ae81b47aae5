// Base64 texts: the standard alphabet with padding, the URL-safe one without, and a
// strict decoder for texts that come from outside (keys pasted by the user).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=".
std::string base64_encode(std::string_view bytes);

// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64url_encode(std::string_view bytes);

// Decodes the standard alphabet with correct "=" padding. nullopt for any other
// character (blanks and line breaks included), a length that is not a multiple of 4, or
// padding anywhere but at the end.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qm
