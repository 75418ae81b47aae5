// The fixed bounds of what one client may send the engine's HTTP interface: how deep a JSON
// body may nest, how large and how slow a request head may be, how slow a body may be, and
// the workers kept for the page's own files and for requests that carry the valid token.
// Everything that enforces them reads them from here.
#pragma once

#include <cstddef>

namespace qm::http {

// Arrays and objects nested inside each other in a request body; deeper is "body must be JSON".
inline constexpr int MAX_JSON_DEPTH = 64;
// Header lines of one request head (its request line not counted); more: 431.
inline constexpr int MAX_HEADER_LINES = 100;
// Bytes of one request head, request line and blank line included; more: 431.
inline constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
// Seconds from a request head's first byte until it must be whole; later: 408.
inline constexpr double HEAD_DEADLINE_S = 10.0;
// Seconds from a request body's first byte until it must be whole; later: 408.
inline constexpr double BODY_DEADLINE_S = 10.0;
// Workers beyond the general ones, used only by requests that read no body and ask no token
// (the pre-flight, the route list at "/" and the page's files under "/ui").
inline constexpr int PAGE_WORKERS = 1;
// Workers beyond those, used only by requests whose head carries the valid token.
inline constexpr int TOKEN_WORKERS = 1;

}  // namespace qm::http
