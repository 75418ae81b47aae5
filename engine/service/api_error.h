// ApiError: a refusal of the engine's HTTP interface. It carries the HTTP status to answer
// and the plain-English text of the error body; what() is that text.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace qm {

class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& msg) : std::runtime_error(msg), status_(status) {}
  // The HTTP status to answer (400, 404, 500, 503, 504, ...).
  int status() const { return status_; }
  // The text of the error body.
  std::string msg() const { return what(); }

 private:
  int status_;
};

// The name of a failure's type as messages show it: the class name without its namespaces
// ("ValueError", "StartRefusal", "KrakenError"); a database failure is "DatabaseError".
std::string type_name(const std::exception& e);

// "<type name>: <message>", the text of a failure that is not a refusal.
std::string failure_text(const std::exception& e);

}  // namespace qm
