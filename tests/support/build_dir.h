// Where the programs under test were built: the build tree this test binary belongs to, or
// the one named by QM_BUILD_DIR (ctest sets it), with the programs in its bin folder.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace qm::testing {

inline std::filesystem::path build_dir() {
  const char* dir = std::getenv("QM_BUILD_DIR");
  return std::filesystem::path(dir ? dir : QM_BINARY_DIR);
}

inline std::filesystem::path bin_dir() { return build_dir() / "bin"; }

}  // namespace qm::testing
