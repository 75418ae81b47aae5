/*
 * Asks the compile-time flag first, then looks for the mark file; a failed lookup counts as not
 * packaged.
 */
#include "common/build_info.h"

#include <filesystem>
#include <system_error>

#include "common/program_dir.h"

namespace qm {

bool packaged() {
  static const bool is = [] {
    if (FROZEN) return true;
    std::error_code ec;
    return std::filesystem::is_regular_file(program_dir() / PACKAGED_MARK, ec);
  }();
  return is;
}

}  // namespace qm
