/*
 * Builds the shell command for starting a bot again. start_command joins the engine path, the mode
 * flags and, if it differs from the default, the data folder. Both folders go through resolved
 * before they are compared, and paths go through shell_word, which quotes a word as soon as plain
 * rejects one of its characters.
 */
#include "engine/service/program/start_command.h"

#include <system_error>

namespace qm {
namespace fs = std::filesystem;
namespace {

bool plain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

// The folder as one absolute path with links resolved where they exist.
fs::path resolved(const fs::path& dir) {
  std::error_code ec;
  fs::path out = fs::absolute(dir, ec).lexically_normal();
  // When links cannot be resolved, the lexically cleaned absolute path is kept.
  if (fs::path canonical = fs::weakly_canonical(out, ec); !ec) out = canonical;
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();  // "a/b/" -> "a/b"
  return out;
}

}  // namespace

std::string shell_word(std::string_view word) {
  // An empty word must come out as '', or it would vanish from the command line.
  bool safe = !word.empty();
  for (char c : word) safe = safe && plain(c);
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string start_command(Mode mode, Market market, const fs::path& engine,
                          const std::optional<fs::path>& data_dir, const fs::path& default_dir) {
  if (market == Market::test) return "make run";
  std::string out = shell_word(engine.string());
  out += mode == Mode::live ? " --mode live --confirm-live" : " --mode paper";
  if (data_dir) {
    const fs::path dir = resolved(*data_dir);
    if (dir != resolved(default_dir)) out += " --data-dir " + shell_word(dir.string());
  }
  return out;
}

}  // namespace qm
