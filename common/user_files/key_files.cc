#include "common/user_files/key_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/program_dir.h"
#include "common/base64.h"
#include "common/user_files/file_names.h"

namespace fs = std::filesystem;

namespace qm {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

fs::path home_folder(const KeyEnv& env) {
  if (auto home = env.nonempty("HOME")) return *home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return ".";
}

// Closes a descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's whole content, or nullopt when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

}  // namespace

const KeyEnv& KeyEnv::process() {
  static const KeyEnv env{!packaged(),
                          [](const std::string& name) -> std::optional<std::string> {
                            const char* v = std::getenv(name.c_str());
                            if (!v) return std::nullopt;
                            return std::string(v);
                          },
                          nullptr};
  return env;
}

std::optional<std::string> KeyEnv::nonempty(const std::string& name) const {
  if (!var) return std::nullopt;
  auto v = var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::string trim_blank(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

fs::path settings_dir_path(const KeyEnv& env) {
  if (auto home = env.nonempty(std::string(HOME_VARIABLE))) return *home;
  return home_folder(env) / ".quillmoor";
}

fs::path config_dir(const KeyEnv& env) {
  fs::path dir = settings_dir_path(env);
  std::error_code ec;
  if (dir.has_parent_path() && !fs::exists(dir.parent_path(), ec)) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
      throw std::runtime_error("could not create the settings folder " + dir.string() + ": " + ec.message());
  }
  // Made owner-only from the start, so that it is never open to others, not even briefly.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("could not create the settings folder " + dir.string() + ": " + errno_text(errno));
  if (!fs::is_directory(dir, ec))
    throw std::runtime_error("the settings folder " + dir.string() + " is not a folder");
  // Best effort: a folder we do not own keeps its mode, and the files in it are 0600 anyway.
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

fs::path default_data_dir(const KeyEnv& env) {
  if (env.developer) return program_dir();
  fs::path base;
#if defined(__APPLE__)
  base = home_folder(env) / "Library" / "Application Support";
#elif defined(_WIN32)
  if (auto appdata = env.nonempty("APPDATA"))
    base = *appdata;
  else
    base = home_folder(env);
#else
  if (auto xdg = env.nonempty("XDG_DATA_HOME"))
    base = *xdg;
  else
    base = home_folder(env) / ".local" / "share";
#endif
  fs::path dir = base / "Quillmoor";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("could not create the data folder " + dir.string() + ": " + ec.message());
  return dir;
}

void write_private(const fs::path& path, std::string_view text) {
  // A name of our own (mkstemp: O_CREAT | O_EXCL, mode 0600), never a fixed one: a file
  // left at a fixed name, or a link planted there, would keep its own mode and owner.
  std::string tmpl = path.string() + ".tmp.XXXXXX";
  Fd f;
  f.fd = ::mkstemp(tmpl.data());
  if (f.fd < 0) throw std::runtime_error("could not write " + path.string() + ": " + errno_text(errno));
  fs::path tmp = tmpl;
  auto fail = [&](const std::string& what, int err) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw std::runtime_error("could not write " + path.string() + ": " + what + ": " + errno_text(err));
  };
  if (::fchmod(f.fd, 0600) != 0) fail("chmod", errno);
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) fail("fsync", errno);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", errno);
}

std::pair<std::string, std::string> token_and_source(const KeyEnv& env) {
  if (env.developer) {
    if (auto v = env.nonempty(std::string(TOKEN_VARIABLE))) {
      std::string token = trim_blank(*v);
      if (!token.empty()) return {token, std::string(TOKEN_ENV_SOURCE)};
    }
  }
  fs::path dir = config_dir(env);
  fs::path file = dir / files::API_TOKEN;
  // Engines of both modes may start at once: the lock makes the read-or-make one step, so
  // they cannot each make a token and answer different ones.
  Fd lock;
  lock.fd = ::open((dir / files::API_TOKEN_LOCK).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd < 0) throw std::runtime_error("could not lock " + file.string() + ": " + errno_text(errno));
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) throw std::runtime_error("could not lock " + file.string() + ": " + errno_text(errno));
  if (auto content = read_file(file)) {
    std::string token = trim_blank(*content);
    if (!token.empty()) return {token, file.string()};
  }
  std::string token = base64url_encode(env.rng().bytes(18));
  write_private(file, token + "\n");
  return {token, file.string()};
}

std::string get_or_create_token(const KeyEnv& env) { return token_and_source(env).first; }

}  // namespace qm
