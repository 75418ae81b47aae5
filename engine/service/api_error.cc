/*
 * Turns an exception into the type name and text shown in messages, using the C++ ABI demangler;
 * if that fails, the raw name is used.
 */
#include "engine/service/api_error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/sqlite.h"

namespace qm {

std::string type_name(const std::exception& e) {
  if (dynamic_cast<const sqlite::Error*>(&e)) return "DatabaseError";
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler allocates with malloc, so free must release it.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Template arguments may hold "::" too; the class's own name follows the last "::" before
  // any "<".
  const size_t angle = name.find('<');
  // Without a "<", angle is npos and the whole name is searched.
  const size_t colon = name.rfind("::", angle);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

std::string failure_text(const std::exception& e) { return type_name(e) + ": " + e.what(); }

}  // namespace qm
