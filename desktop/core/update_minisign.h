// Checks a package against its minisign signature with libsodium: the key id must be ours,
// "Ed" signs the file itself and "ED" its BLAKE2b-512 hash, and the global signature binds
// the trusted comment, which must name the offered version. Any failure is an UpdateError.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::desktop {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the file's BLAKE2b-512 hash
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Reads a public key given as its key line (Base64 of "Ed", the key id and the key), as the
// text of a minisign public-key file, or as the Base64 of that file's text.
MinisignKey parse_minisign_key(std::string_view text);

// Reads the text of a .minisig file: an untrusted comment line, the signature line, the
// trusted comment line and the global signature line. Algorithms other than "Ed" and "ED"
// are refused.
MinisignSignature parse_minisign_signature(std::string_view text);

// True when the trusted comment holds "quillmoor <version>" as whole words.
bool trusted_comment_names(std::string_view comment, std::string_view version);

// Verifies `file` (read in full, so callers cap its size first): key id, the file's
// signature, the global signature over the signature and trusted comment, then the version
// named in the trusted comment.
void verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig,
                          const MinisignKey& key, std::string_view version);

}  // namespace qm::desktop
