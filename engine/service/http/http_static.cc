/*
 * Answers requests for the files of one folder, each read whole into memory. The constructor fixes
 * the canonical root once; a lookup then resolves the request path to a canonical one, tests it
 * against that root and only afterwards opens the file. Refusals come back as a status and text in
 * the same struct as a file.
 */
#include "engine/service/http/http_static.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace qm::http {
namespace fs = std::filesystem;
namespace {

constexpr std::pair<std::string_view, std::string_view> CONTENT_TYPES[] = {
    {".html", "text/html"},
    {".js", "application/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".md", "text/markdown; charset=utf-8"},
};

constexpr std::string_view NO_FOLDER =
    "no webui folder beside the engine program — the web interface is not installed";

StaticFile refusal(int status, std::string text) {
  StaticFile out;
  out.status = status;
  out.error = std::move(text);
  return out;
}

// True when `p` is `root` or lies inside it (both canonical).
bool inside(const fs::path& p, const fs::path& root) {
  // The separator is added before the prefix test so that a sibling is not taken for a child: with
  // root "/srv/web", "/srv/web2/a" fails but "/srv/web/a" passes.
  auto r = root.native();
  auto s = p.native();
  if (s == r) return true;
  if (!r.empty() && r.back() != '/') r += '/';
  return s.size() > r.size() && s.compare(0, r.size(), r) == 0;
}

}  // namespace

std::string content_type_for(std::string_view filename) {
  size_t slash = filename.rfind('/');
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  size_t dot = base.rfind('.');
  // A name whose only dot comes first, such as ".html", counts as having no extension.
  if (dot != std::string_view::npos && dot > 0) {
    std::string_view ext = base.substr(dot);
    for (const auto& [known, type] : CONTENT_TYPES)
      if (ext == known) return std::string(type);
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(std::optional<fs::path> folder) {
  std::error_code ec;
  // On a missing or unresolvable folder root_ stays empty, and every get() then answers 404.
  if (!folder || !fs::is_directory(*folder, ec)) return;
  fs::path canonical = fs::canonical(*folder, ec);
  if (!ec) root_ = canonical;
}

StaticFile StaticFiles::get(std::string_view path) const {
  if (!root_) return refusal(404, std::string(NO_FOLDER));
  // The prefix is cut by length, not checked. All slashes after it must go, because joining an
  // absolute name would replace the root.
  std::string_view rel = path.substr(std::min<size_t>(path.size(), 3));  // after "/ui"
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (rel.find('\0') != std::string_view::npos) return refusal(404, "not found");
  std::string name = rel.empty() ? "index.html" : std::string(rel);

  // Symbolic links are followed for the containment test, so a link inside the folder
  // that leads out of it is refused like a ".." path.
  std::error_code ec;
  // Weakly canonical also accepts names that don't exist, so a missing file inside the root
  // reaches the 404 below instead of a 403.
  fs::path file = fs::weakly_canonical(*root_ / name, ec);
  if (ec || !inside(file, *root_)) return refusal(403, "forbidden");
  if (fs::is_directory(file, ec)) {
    name = "index.html";
    // The index file may itself be a link, so it needs its own containment test.
    file = fs::weakly_canonical(file / name, ec);
    if (ec || !inside(file, *root_)) return refusal(403, "forbidden");
  }
  if (!fs::is_regular_file(file, ec)) return refusal(404, "not found");

  std::ifstream in(file, std::ios::binary);
  if (!in) return refusal(404, "not found");
  StaticFile out;
  out.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return refusal(404, "not found");
  out.content_type = content_type_for(name);
  return out;
}

}  // namespace qm::http
