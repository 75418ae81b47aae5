// The web user interface as static files under "/ui/": a request path is resolved inside
// the web folder (symbolic links followed, so nothing outside it can be reached) and
// answered with the content type of its extension.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::http {

// The content-security policy of every page file: scripts only from the page's own origin
// (no inline scripts, handlers or javascript: links), no frames or plug-in objects, inline
// styles allowed (the views set style attributes), and requests to any http or https
// address, since the connect screen lets the user reach bots on any address.
inline constexpr std::string_view PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' http: https:; frame-src 'none'; frame-ancestors 'none'; object-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// A static file answer, or a refusal with its status and error text.
struct StaticFile {
  int status = 200;         // 200, 403 or 404
  std::string error;        // the error text when status is not 200
  std::string content_type; // when 200
  std::string body;         // the whole file, when 200
};

// The content type of a file name by its extension, compared exactly (letter case
// counts); "application/octet-stream" for any other.
std::string content_type_for(std::string_view filename);

class StaticFiles {
 public:
  // `folder` is the web folder, or nullopt when there is none.
  explicit StaticFiles(std::optional<std::filesystem::path> folder);

  // The answer for the raw (not decoded) request path "/ui" or "/ui/...": the name after
  // "/ui" without its leading "/" ("index.html" when empty), joined to the web folder and
  // made canonical. Outside the folder: 403 "forbidden". A folder means its index.html.
  // Not a regular file: 404 "not found". Without a web folder: 404 saying so.
  StaticFile get(std::string_view path) const;

 private:
  std::optional<std::filesystem::path> root_;  // canonical
};

}  // namespace qm::http
