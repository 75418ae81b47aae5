// The exchange's request texts: form encoding of call fields and the signature of a
// private call (the API-Sign header), by the exchange's published scheme.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::kraken {

// Call fields, sent in this order.
using Fields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: letters, digits and "_.-~" kept, a blank as "+",
// every other byte as "%XX" with upper-case hex.
std::string form_quote(std::string_view text);

// "name=value&name=value", each side quoted with form_quote.
std::string form_encode(const Fields& fields);

// API-Sign for already decoded secret bytes: base64 of HMAC-SHA512 keyed with the secret
// over the path's bytes followed by SHA-256(nonce text + body).
std::string signature(std::string_view secret_bytes, std::string_view path, std::string_view nonce,
                      std::string_view body);

// The same from the secret as the exchange hands it out (standard base64). Throws
// KrakenError when the secret is not base64; the message never holds the secret.
std::string signature_b64(std::string_view secret_b64, std::string_view path, std::string_view nonce,
                          std::string_view body);

}  // namespace qm::kraken
