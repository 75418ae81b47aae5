#include "desktop/core/update_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "desktop/core/update_error.h"
#include "desktop/core/update_package.h"

namespace qm::desktop {
namespace fs = std::filesystem;
namespace {

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

std::string prefix_of(const fs::path& install_dir, std::string_view kind) {
  return "." + install_dir.filename().string() + "-" + std::string(kind) + "-";
}

UpdateError os_failure(const std::string& what, int err) {
  return UpdateError(what + ": " + std::strerror(err), err);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);  // best effort: a leftover is removed at the next start
}

}  // namespace

int probe_write(const fs::path& folder, long pid) {
  fs::path probe = folder / (".quillmoor-update-check-" + std::to_string(pid));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  ::unlink(probe.c_str());  // a probe that cannot be removed changes nothing that matters
  ::close(fd);
  return 0;
}

fs::path make_work_folder(const fs::path& install_dir, std::string_view kind) {
  fs::path dir = normal(install_dir);
  std::string pattern = (dir.parent_path() / (prefix_of(dir, kind) + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw os_failure("the update's work folder could not be made", errno);
  return fs::path(buf.data());
}

void install_package(const fs::path& package, const fs::path& install_dir_in, const RenameCalls& calls) {
  const fs::path install_dir = normal(install_dir_in);
  auto exchange = [&](const fs::path& a, const fs::path& b) {
    return calls.exchange ? calls.exchange(a.c_str(), b.c_str())
                          : ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  };
  auto move = [&](const fs::path& a, const fs::path& b) {
    return calls.move ? calls.move(a.c_str(), b.c_str()) : ::rename(a.c_str(), b.c_str());
  };
  struct stat installed {};
  if (::stat(install_dir.c_str(), &installed) != 0 || !S_ISDIR(installed.st_mode))
    throw UpdateError("the installed program's folder could not be found", errno);
  fs::path staged = make_work_folder(install_dir, "new");
  try {
    unpack_package(package, staged);
    struct stat program {};
    fs::path exe = staged / "quillmoor";
    if (::lstat(exe.c_str(), &program) != 0 || !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0)
      throw UpdateError("the update package is not valid: it holds no quillmoor program");
    if (::chmod(staged.c_str(), installed.st_mode & 0777) != 0)
      throw os_failure("the update could not be installed", errno);
    if (exchange(staged, install_dir) == 0) {
      // `staged` now holds the replaced copy; its name tells the next start what it is.
      std::string old_name = staged.filename().string();
      old_name.replace(old_name.rfind("-new-"), 5, "-old-");
      std::error_code ec;
      fs::rename(staged, staged.parent_path() / old_name, ec);  // a "-new-" leftover is removed too
      return;
    }
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
      throw os_failure("the update could not be installed", err);
    // No atomic exchange on this file system: move the installed copy aside, then the new
    // one in, and put the old one back if the second step fails.
    fs::path old = make_work_folder(install_dir, "old");
    if (move(install_dir, old) != 0) {
      err = errno;
      ::rmdir(old.c_str());
      throw os_failure("the update could not be installed", err);
    }
    if (move(staged, install_dir) != 0) {
      err = errno;
      if (move(old, install_dir) != 0) {
        throw os_failure("the update could not be installed, and the old program was left in " + old.string(), err);
      }
      throw os_failure("the update could not be installed", err);
    }
  } catch (...) {
    remove_quietly(staged);
    throw;
  }
}

void remove_update_leftovers(const fs::path& install_dir_in) {
  const fs::path install_dir = normal(install_dir_in);
  std::error_code ec;
  fs::directory_iterator it(install_dir.parent_path(), ec);
  if (ec) return;  // nothing to clean in a folder that cannot be read
  std::vector<fs::path> doomed;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    for (std::string_view kind : {"download", "new", "old"}) {
      std::string prefix = prefix_of(install_dir, kind);
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
          entry.is_directory(ec) && !entry.is_symlink(ec))
        doomed.push_back(entry.path());
    }
  }
  for (const auto& p : doomed) remove_quietly(p);
}

void start_after_exit(const fs::path& program) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe
  // calls run (this process has other threads).
  std::string path = program.string();
  std::vector<char*> argv = {path.data(), nullptr};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_failure("the new program could not be started", errno);
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw os_failure("the new program could not be started", err);
  }
  if (child == 0) {
    // Keep only the standard streams and the read end: the copies of this program's other
    // descriptors (its instance lock, its bus connection) must go with this program.
    int keep = fds[0];
    if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep - 1), 0) != 0)
      for (int fd = 3; fd < keep; ++fd) ::close(fd);
    if (::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0)
      for (int fd = keep + 1; fd < 4096; ++fd) ::close(fd);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(0);  // the grandchild is adopted by init: nobody need reap it
    // Every copy of the write end closes when this program ends: read() then sees EOF.
    char byte;
    for (;;) {
      ssize_t n = ::read(fds[0], &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fds[0]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // fds[1] stays open (close-on-exec) until this process ends.
}

void restart_into(const fs::path& install_dir) {
  start_after_exit(normal(install_dir) / "quillmoor");
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace qm::desktop
