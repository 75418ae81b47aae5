// Lookup and decompression of the built-in page files.
#include "desktop/gtk/embedded_pages.h"

#include <brotli/decode.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace qm::desktop {

// The returned view points at a string literal, so it outlives path. Extensions are compared
// case-sensitively: ".PNG" gets the fallback type.
std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> CONTENT_TYPES{{
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".webp", "image/webp"},
  }};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot counts only after the last slash: in "/v1.2/readme" it belongs to the folder, so the
  // file has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [e, type] : CONTENT_TYPES)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

// Searches from the front and decompresses anew on each call; the caller owns the resulting body.
std::optional<ServedFile> find_file(const EmbeddedTable& table, std::string_view path) {
  // With neither mark present, find_first_of gives npos and substr keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  for (size_t i = 0; i < table.count; ++i) {
    const EmbeddedFile& f = table.files[i];
    if (path != f.path) continue;
    ServedFile out;
    out.body.resize(f.original_size);
    size_t decoded = f.original_size;
    // decoded goes in as the room available in body and comes back as the bytes written. The
    // second test catches a stream that decodes cleanly but short, which would otherwise be served
    // with zero bytes at its end.
    if (BrotliDecoderDecompress(f.size, f.data, &decoded, reinterpret_cast<uint8_t*>(out.body.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != f.original_size)
      throw std::runtime_error(std::string("built-in file does not decompress: ") + f.path);
    out.content_type = std::string(content_type_for(path));
    return out;
  }
  return std::nullopt;
}

}  // namespace qm::desktop
