// The built-in table against the built webui folder, content types, and what is not served.
#include "desktop/gtk/embedded_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Checks the page and icon tables through find_file, comparing what it serves with the files on
// disk, which read_file loads as raw bytes. The folder test works in both directions: every folder
// file must be served, and every table entry outside /test/ must exist in the folder.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedPages, HoldsEveryFileOfTheBuiltFolderByteForByte) {
  fs::path root = fs::path(QM_RESOURCE_DIR) / "webui";
  ASSERT_TRUE(fs::is_directory(root));
  const EmbeddedTable& table = embedded_pages();
  std::set<std::string> in_folder;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // The key is the path below the root with forward slashes: webui/css/styles.css becomes
    // "/css/styles.css".
    std::string key = "/" + fs::relative(e.path(), root).generic_string();
    in_folder.insert(key);
    auto served = find_file(table, key);
    // Stops the test here, because the next lines dereference the result.
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->body, read_file(e.path())) << key;
    EXPECT_EQ(served->content_type, content_type_for(key));
  }
  EXPECT_TRUE(in_folder.count("/index.html"));
  // Nothing else, except the test pages of developer builds.
  for (size_t i = 0; i < table.count; ++i) {
    std::string key = table.files[i].path;
    if (key.rfind("/test/", 0) == 0) continue;
    EXPECT_TRUE(in_folder.count(key)) << key << " is not in the folder";
    // Storing may add at most 63 bytes: a 100-byte page must take fewer than 164.
    EXPECT_LT(table.files[i].size, table.files[i].original_size + 64) << key;
  }
}

TEST(EmbeddedPages, ContentTypesByExtension) {
  // In "/a.b/c" the dot belongs to a folder, so the file has no extension and gets the fallback
  // type.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/css/styles.css", "text/css; charset=utf-8"},
      {"/js/views/dashboard.js", "text/javascript; charset=utf-8"},
      {"/assets/logo.png", "image/png"},
      {"/legal/RISK.md", "text/markdown; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/a.b/c", "application/octet-stream"},
      {"/x.exe", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(EmbeddedPages, AnswersOnlyWhatTheTableHolds) {
  const EmbeddedTable& table = embedded_pages();
  // The query and fragment are dropped before the lookup, whereas the paths below must match
  // exactly, with no default page, dot-segment resolution or case folding.
  EXPECT_TRUE(find_file(table, "/index.html?v=2#top"));
  for (const char* path : {"/nothing.html", "index.html", "/", "", "/../CMakeLists.txt", "/css/../index.html",
                           "/etc/passwd", "//index.html", "/INDEX.HTML"})
    EXPECT_FALSE(find_file(table, path)) << path;
}

TEST(EmbeddedPages, BrokenStoredBytesAreAnErrorNotAShortPage) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  // Five stored bytes claim an original size of 100.
  const EmbeddedFile files[] = {{"/bad.html", junk, sizeof junk, 100}};
  EmbeddedTable table{files, 1};
  EXPECT_THROW(find_file(table, "/bad.html"), std::runtime_error);
}

TEST(EmbeddedPages, IconsAreBuiltIn) {
  for (const char* size : {"/32.png", "/128.png", "/256.png"}) {
    auto icon = find_file(embedded_icons(), size);
    ASSERT_TRUE(icon) << size;
    // A PNG starts with byte 0x89 and then the letters "PNG", hence the offset of 1.
    EXPECT_EQ(icon->body.substr(1, 3), "PNG");
  }
}

}  // namespace
}  // namespace qm::desktop
