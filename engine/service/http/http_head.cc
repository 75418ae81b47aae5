/*
 * Finds where a request head ends while its bytes arrive, and looks up the request line and
 * headers in a whole head. The scan keeps its position between calls, so the caller passes the
 * grown buffer again and finished lines are not scanned twice. The lookups keep no state and work
 * on any bytes they are given.
 */
#include "engine/service/http/http_head.h"

#include <cctype>

namespace qm::http {

HeadScan::State HeadScan::scan(std::string_view bytes) {
  while (state_ == State::partial) {
    size_t end = bytes.find('\n', pos_);
    if (end == std::string_view::npos) {
      if (bytes.size() > bounds_.max_head_bytes) state_ = State::too_large;
      break;
    }
    std::string_view line = bytes.substr(pos_, end - pos_);
    pos_ = end + 1;
    // An empty first line counts as the request line and does not end the head.
    if (lines_ > 0 && (line.empty() || line == "\r")) {
      size_ = pos_;
      state_ = size_ > bounds_.max_head_bytes ? State::too_large : State::whole;
      if (state_ == State::too_large) size_ = 0;
      break;
    }
    ++lines_;
    if (lines_ - 1 > bounds_.max_header_lines || pos_ > bounds_.max_head_bytes) state_ = State::too_large;
  }
  return state_;
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> head_headers(std::string_view head, std::string_view name) {
  std::vector<std::string> values;
  size_t pos = head.find('\n');  // past the request line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t begin = pos + 1;
    pos = head.find('\n', begin);
    std::string_view line = head.substr(begin, pos == std::string_view::npos ? std::string_view::npos : pos - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !same_name(line.substr(0, colon), name)) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    values.emplace_back(value);
  }
  return values;
}

// Both views point into the caller's bytes, which have to outlive the result. Without a space the
// whole line is the method and the target stays empty.
RequestLine request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  RequestLine out;
  size_t space = line.find(' ');
  out.method = line.substr(0, space);
  if (space == std::string_view::npos) return out;
  std::string_view rest = line.substr(space + 1);
  out.target = rest.substr(0, rest.find(' '));
  return out;
}

}  // namespace qm::http
