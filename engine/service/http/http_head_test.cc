// Request heads as their bytes arrive: where a head ends, the bounds on its lines and bytes
// however the bytes are split, and the lookups of a whole head's headers and request line.
#include "engine/service/http/http_head.h"

#include <gtest/gtest.h>

namespace qm::http {
namespace {

std::string head_with(int header_lines, const std::string& end = "\r\n") {
  std::string head = "GET /status HTTP/1.1" + end;
  for (int i = 0; i < header_lines; ++i) head += "X-" + std::to_string(i) + ": v" + end;
  return head + end;
}

// Scans `bytes` once whole and once a byte at a time; both must agree.
std::pair<HeadScan::State, size_t> scan(const std::string& bytes, HeadBounds bounds) {
  HeadScan whole(bounds);
  whole.scan(bytes);
  HeadScan bytewise(bounds);
  for (size_t n = 1; n <= bytes.size() && bytewise.state() == HeadScan::State::partial; ++n)
    bytewise.scan(std::string_view(bytes).substr(0, n));
  EXPECT_EQ(whole.state(), bytewise.state()) << bytes.substr(0, 80);
  EXPECT_EQ(whole.size(), bytewise.size());
  return {whole.state(), whole.size()};
}

TEST(HeadScan, EndsAtTheFirstBlankLineWithinTheBounds) {
  using S = HeadScan::State;
  const HeadBounds bounds{100, 64 * 1024};
  const std::string at_bound = head_with(100);
  const std::string body_after = "POST /reset HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}";
  std::string filler = "GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a');
  std::string exact = "GET / HTTP/1.1\r\nX: \r\n\r\n";
  exact.insert(exact.size() - 4, std::string(64 * 1024 - exact.size(), 'a'));
  const std::string past = std::string(exact).insert(20, "a");
  struct Case {
    std::string name;
    std::string bytes;
    S state;
    size_t size;
  } cases[] = {
      {"crlf lines", head_with(2), S::whole, head_with(2).size()},
      {"bare lf lines", head_with(2, "\n"), S::whole, head_with(2, "\n").size()},
      {"body bytes after the head stay outside it", body_after, S::whole, body_after.size() - 2},
      {"the request line alone is not yet a head", "GET / HTTP/1.1\r\n", S::partial, 0},
      {"100 header lines", at_bound, S::whole, at_bound.size()},
      {"101 header lines", head_with(101), S::too_large, 0},
      {"101 lines before the end has come", head_with(101).substr(0, head_with(101).size() - 2), S::too_large, 0},
      {"exactly the byte bound", exact, S::whole, 64 * 1024},
      {"one byte past it", past, S::too_large, 0},
      {"one endless line", filler, S::too_large, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, size] = scan(c.bytes, bounds);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(size, c.size);
  }
}

TEST(HeadHeader, FindsEveryHeaderOfANameInAnyCase) {
  using Values = std::vector<std::string>;
  const std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\nauthorization: \t Bearer abc \r\nAuthorization: Bearer second\r\n\r\n";
  EXPECT_EQ(head_headers(head, "Authorization"), (Values{"Bearer abc", "Bearer second"}));
  EXPECT_EQ(head_headers(head, "HOST"), Values{"x"});
  EXPECT_EQ(head_headers(head, "Cookie"), Values{});
  EXPECT_EQ(head_headers("GET / HTTP/1.1\nX-Y:\n\n", "x-y"), Values{""});
  // The request line is no header, whatever it holds.
  EXPECT_EQ(head_headers("Authorization: Bearer abc\r\n\r\n", "Authorization"), Values{});
  // A control character stays part of a value; only the line's own end does not.
  using namespace std::string_literals;
  const std::string odd = "GET / HTTP/1.1\r\nA: x\0y\r\r\nA: \x01\r\n\r\n"s;
  EXPECT_EQ(head_headers(odd, "A"), (Values{"x\0y\r"s, "\x01"}));
}

TEST(HeadHeader, RequestLineGivesMethodAndRawTarget) {
  auto line = request_line("GET /ui/%2e?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(line.method, "GET");
  EXPECT_EQ(line.target, "/ui/%2e?x=1");
  EXPECT_EQ(request_line("OPTIONS\r\n\r\n").target, "");
}

}  // namespace
}  // namespace qm::http
