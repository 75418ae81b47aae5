// The files of the page, built into the program Brotli-compressed by the generator in
// embed_pages/, and the one lookup that serves them: by path, decompressed, with a content
// type. Nothing here reads the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::desktop {

// One stored file: its path from the folder's root with a leading "/", its compressed
// bytes and its size before compression.
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

struct EmbeddedTable {
  const EmbeddedFile* files;
  std::size_t count;
};

// The table the build made from the built webui folder (plus, in developer builds, the
// test pages under "/test/").
const EmbeddedTable& embedded_pages();
// The program's icons, keyed "/<size>.png".
const EmbeddedTable& embedded_icons();

// A file as it is answered: the original bytes and the content type.
struct ServedFile {
  std::string body;
  std::string content_type;
};

// The content type answered for a path, by its extension; "application/octet-stream" for
// an extension the page does not use.
std::string_view content_type_for(std::string_view path);

// The file at `path` ("/index.html"; a query or fragment is ignored), decompressed;
// nullopt when the table has no such file. Throws std::runtime_error when stored bytes do
// not decompress to their recorded size (a broken build, never the page's doing).
std::optional<ServedFile> find_file(const EmbeddedTable& table, std::string_view path);

// The content-security policy sent with every page the table answers.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:* https:; frame-src 'none'; object-src 'none'; base-uri 'none'";

}  // namespace qm::desktop
