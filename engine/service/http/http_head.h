// The head of one HTTP request as its bytes arrive: where the request line and its header
// lines end, within a bound on lines and bytes, scanned once however the bytes are split;
// and the lookups of a whole head's request line and headers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::http {

struct HeadBounds {
  int max_header_lines;   // header lines after the request line
  size_t max_head_bytes;  // the whole head, its blank line included
};

class HeadScan {
 public:
  enum class State { partial, whole, too_large };

  explicit HeadScan(HeadBounds bounds) : bounds_(bounds) {}

  // Scans `bytes` (everything received since the head began; what an earlier call saw must
  // be unchanged) from where the last call stopped. A head ends at its first empty line
  // ("\r\n" or "\n") after the request line; lines beyond the bound, or bytes beyond it
  // before the end, make it too_large. Answers the state, which stays once not partial.
  State scan(std::string_view bytes);
  State state() const { return state_; }
  // Bytes of the whole head, its blank line included (0 until whole).
  size_t size() const { return size_; }

 private:
  HeadBounds bounds_;
  State state_ = State::partial;
  size_t pos_ = 0;  // start of the first line not yet scanned
  int lines_ = 0;   // lines scanned, the request line included
  size_t size_ = 0;
};

// The values of every header `name` (letter case ignored) in a whole head, in order, each
// without its line end and the blanks and tabs around it; any other byte (a control
// character included) stays part of the value.
std::vector<std::string> head_headers(std::string_view head, std::string_view name);

// The method and the raw target of a head's request line ("" for what is missing).
struct RequestLine {
  std::string_view method;
  std::string_view target;
};
RequestLine request_line(std::string_view head);

}  // namespace qm::http
