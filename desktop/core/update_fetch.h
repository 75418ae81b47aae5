// The updater's HTTPS client over cpp-httplib: certificates verified, redirects followed
// only to https addresses, a cap on the bytes taken, the raw bytes kept (no decoding). A
// developer build may also fetch plain http from this computer (loopback) for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

struct FetchUrl {
  bool https = true;
  std::string host;  // without brackets
  int port = 443;
  std::string target;  // path and query, "/" when empty
};

// Reads "https://host[:port][/path]" or, when `allow_loopback_http`, "http://" to localhost,
// 127.x.x.x or [::1]. Anything else (another scheme, user info, a fragment, a bad port,
// blanks or control characters) is an UpdateError.
FetchUrl parse_fetch_url(std::string_view url, bool allow_loopback_http);

struct FetchOptions {
  std::string ca_file;          // PEM file to trust instead of the system's store (tests)
  double timeout = 30.0;        // seconds for connecting and for each wait for data
  int max_redirects = 5;
  bool allow_loopback_http = false;  // developer builds only
  std::string user_agent = "Quillmoor";
};

// Called once the final answer's headers are in: the announced size, nullopt when none.
using FetchStart = std::function<void(std::optional<uint64_t> announced)>;
// Called per received chunk with its length, after the chunk is stored.
using FetchChunk = std::function<void(uint64_t length)>;

// Fetches `url` into memory; more than `max_bytes` is an UpdateError.
std::string fetch_text(const std::string& url, uint64_t max_bytes, const FetchOptions& options);

// Fetches `url` into `file`, which must not exist yet (created 0600, never through a link).
void fetch_file(const std::string& url, const std::filesystem::path& file, uint64_t max_bytes,
                const FetchOptions& options, const FetchStart& on_start, const FetchChunk& on_chunk);

}  // namespace qm::desktop
