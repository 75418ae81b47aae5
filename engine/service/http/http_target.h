// The request target of the engine's HTTP interface as its routes see it: the raw path
// (never percent-decoded, trailing "/" removed) and the query parameters (decoded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

// Query parameters: name -> its values in the order given. Names and values are
// percent-decoded with "+" read as a blank; parameters with an empty value are left out.
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view text);

  // The first value of `name`, or nullopt.
  std::optional<std::string> first(std::string_view name) const;
  // Every value of `name`, in order (empty when absent).
  const std::vector<std::string>& all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> items_;
};

struct Target {
  std::string path;  // raw bytes of the path; "/" when empty
  Query query;
};

// Splits a request target at its first "?"; every "/" at the end of the path is removed.
Target split_target(std::string_view target);

// Percent-decoding as browsers encode: "%XX" becomes that byte (a "%" not followed by two
// hex digits stays as it is), "+" becomes a blank when plus_as_blank; byte sequences that
// are not UTF-8 become U+FFFD, so the result is always valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_blank);

// A query number (`qint`): the first value of `name`, else `fallback`, read as a whole
// decimal number and held between lo and hi. ApiError 400 "<name> must be a number" when
// the value is not a whole number.
int64_t qint(const Query& query, std::string_view name, int64_t fallback, int64_t lo, int64_t hi);

}  // namespace qm::http
