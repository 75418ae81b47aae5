/*
 * Encodes a call's fields as a form and computes the signature of a private request. The signature
 * is an HMAC-SHA512 over the path followed by the SHA-256 of nonce and body, given as base64. The
 * body signed must be byte for byte the one sent, so encode once and use that string for both.
 */
#include "engine/service/exchange/kraken_sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "engine/service/exchange/kraken.h"

namespace qm::kraken {

std::string form_quote(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would give a negative index
    // into HEX.
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      // A space becomes "+", so a real plus sign has to go out as "%2B".
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string form_encode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Fields keep their given order: a=1 and b=2 give "a=1&b=2".
    if (!out.empty()) out += '&';
    out += form_quote(name);
    out += '=';
    out += form_quote(value);
  }
  return out;
}

std::string signature(std::string_view secret_bytes, std::string_view path, std::string_view nonce,
                      std::string_view body) {
  // Also keeps the length well within the int that HMAC takes.
  if (secret_bytes.size() > 4096) throw KrakenError("API secret is too long");
  std::string message(nonce);
  message += body;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);

  std::string signed_text(path);
  // Appends the 32 raw digest bytes, not hex; the explicit length keeps any zero bytes.
  signed_text.append(reinterpret_cast<const char*>(digest), sizeof digest);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha512(), secret_bytes.data(), static_cast<int>(secret_bytes.size()),
            reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac,
            &mac_len))
    throw KrakenError("could not sign the request");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

std::string signature_b64(std::string_view secret_b64, std::string_view path, std::string_view nonce,
                          std::string_view body) {
  auto secret = base64_decode(secret_b64);
  if (!secret) throw KrakenError("API secret is not valid base64");
  return signature(*secret, path, nonce, body);
}

}  // namespace qm::kraken
