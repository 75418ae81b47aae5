// The answer of a server routine: its value, or the one message that the page shows
// unchanged. Routines that give nothing on success return std::optional<std::string>.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace qm::desktop {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts implicitly
  static Result failure(std::string message) {
    Result r;
    r.error_ = std::move(message);
    return r;
  }
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

}  // namespace qm::desktop
