/*
 * Asks the operating system for the executable's path and takes its folder, using error codes so
 * that failures lead to the fallbacks instead of exceptions.
 */
#include "common/program_dir.h"

#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#endif

namespace qm {

std::filesystem::path program_path() {
  std::error_code ec;
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // With no buffer this call only reports the size needed; the second one fills the buffer.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size > 0 && _NSGetExecutablePath(buf.data(), &size) == 0) {
    auto exe = std::filesystem::weakly_canonical(std::filesystem::path(buf.c_str()), ec);
    if (!ec && !exe.empty()) return exe;
  }
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe;
#endif
  return {};
}

std::filesystem::path program_dir() {
  auto exe = program_path();
  if (!exe.empty()) return exe.parent_path();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace qm
