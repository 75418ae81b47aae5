/*
 * Parses minisign keys and signatures into fixed-size fields and uses them to check a file on
 * disk. Both parsers split text into lines, decode strict Base64 and check the decoded length
 * before any byte is read by position. Verification then goes from the key id to the file's
 * signature, to the signature over the trusted comment, and last to the version named there. That
 * order matters: the comment's words count only once its own signature holds.
 */
#include "desktop/core/update_minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "desktop/core/update_error.h"

namespace qm::desktop {
namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment: ";
constexpr std::string_view TRUSTED = "trusted comment: ";
constexpr size_t MAX_SIGNATURE_TEXT = 16 * 1024;

// sodium_init returns 1 when the library is already running, so only a negative result is a
// failure and calling this before each check is fine.
void need_sodium() {
  if (sodium_init() < 0) throw UpdateError("the signature checker could not start");
}

// Strict Base64 (standard alphabet, padding required); false when `text` is not that.
bool decode(std::string_view text, std::vector<uint8_t>& out) {
  // Four Base64 characters give at most three bytes, so a buffer as long as the text is large
  // enough.
  out.assign(text.size(), 0);
  size_t len = 0;
  // With no characters to ignore and no end pointer, libsodium fails on a stray space or line
  // break instead of stopping there.
  if (text.empty() || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.resize(len);
  return true;
}

// The views point into the caller's text, which must outlive them. A final newline adds no empty
// line: "a\n" gives one line, "a\n\n" gives two.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Digits and dots continue a version, which keeps 0.1.1 from being found in 0.1.10 or 0.1.1.2.
bool is_version_char(char c) { return (c >= '0' && c <= '9') || c == '.'; }

}  // namespace

MinisignKey parse_minisign_key(std::string_view text) {
  const UpdateError bad("the update public key of this build is not a minisign public key");
  if (text.size() > 4096) throw bad;
  std::string file_text;
  std::vector<uint8_t> raw;
  // A key line decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. One
  // line of Base64 with another length is taken as wrapped text and unwrapped once.
  if (text.find('\n') == std::string_view::npos && decode(text, raw) && raw.size() != 42) {
    // The Base64 of a whole public-key file.
    file_text.assign(raw.begin(), raw.end());
    // The views below need file_text as their owner, because the next decode overwrites raw.
    text = file_text;
  }
  std::string_view key_line = text;
  if (text.find('\n') != std::string_view::npos) {
    auto lines = lines_of(text);
    if (lines.size() < 2 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED) throw bad;
    key_line = lines[1];
  }
  if (!decode(key_line, raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') throw bad;
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.public_key.data(), raw.data() + 10, 32);
  return key;
}

MinisignSignature parse_minisign_signature(std::string_view text) {
  const UpdateError bad("the update's signature is not a minisign signature");
  if (text.size() > MAX_SIGNATURE_TEXT) throw bad;
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || lines[0].substr(0, UNTRUSTED.size()) != UNTRUSTED ||
      lines[2].substr(0, TRUSTED.size()) != TRUSTED)
    throw bad;
  std::vector<uint8_t> raw;
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (!decode(lines[1], raw) || raw.size() != 74) throw bad;
  MinisignSignature sig;
  if (raw[0] == 'E' && raw[1] == 'd') {
    sig.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    sig.prehashed = true;
  } else {
    throw UpdateError("the update's signature uses an algorithm this program does not accept");
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED.size()));
  // raw is reused here, so the fields of the signature line had to be copied out first.
  if (!decode(lines[3], raw) || raw.size() != 64) throw bad;
  std::memcpy(sig.global_signature.data(), raw.data(), 64);
  return sig;
}

bool trusted_comment_names(std::string_view comment, std::string_view version) {
  const std::string needle = "quillmoor " + std::string(version);
  // A hit that is not a whole word does not end the search: in "quillmoor 0.1.10 quillmoor 0.1.1"
  // the first hit is followed by "0" and the second one matches.
  for (size_t at = comment.find(needle); at != std::string_view::npos; at = comment.find(needle, at + 1)) {
    bool starts_word = at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t';
    size_t end = at + needle.size();
    bool ends_word = end == comment.size() || !is_version_char(comment[end]);
    if (starts_word && ends_word) return true;
  }
  return false;
}

void verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig,
                          const MinisignKey& key, std::string_view version) {
  need_sodium();
  // The key id only tells which key was meant and gives a clearer message; the proof is the
  // signature check below.
  if (sig.key_id != key.key_id) throw UpdateError("the update was signed with another key");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UpdateError("the downloaded update could not be read");
  std::vector<unsigned char> signed_bytes;
  if (sig.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buf(1 << 16);
    // The last read comes up short and ends the loop, yet gcount still hands its bytes to the
    // hash: 100000 bytes arrive as 65536 and then 34464.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state, signed_bytes.data(), signed_bytes.size());
  } else {
    signed_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (in.bad()) throw UpdateError("the downloaded update could not be read");
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  key.public_key.data()) != 0)
    throw UpdateError("the update's signature does not match the downloaded package");
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix,
  // so a comment cannot be moved to another signature.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0)
    throw UpdateError("the update's signed comment does not match its signature");
  if (!trusted_comment_names(sig.trusted_comment, version))
    throw UpdateError("the update's signature is for another version than the one offered");
}

}  // namespace qm::desktop
