// copy_tree and local_state_files over small folders in a temporary directory.
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "desktop/remote/state_files.h"
#include "desktop/remote/tree_copy.h"
#include "common/testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces the content of a file that already exists.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// A missing file reads as "", so comparing with non-empty text also proves that the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(CopyTree, CopiesFoldersLinksAndModesSkippingDsStore) {
  qm::testing::TempDir t;
  fs::path src = t.path() / "server", dst = t.path() / "upload" / "deep";
  put(src / "install.sh", "#!/bin/bash\n");
  // put creates files without execute bits, in the target folder too, so 0755 there can only come
  // from the copy.
  fs::permissions(src / "install.sh", fs::perms(0755));
  put(src / ".DS_Store", "x");
  put(src / "app" / "webui" / ".DS_Store", "x");
  put(src / "app" / "webui" / "index.html", "<html>");
  put(t.path() / "engine-build", "ELF");
  // The link leads outside src, so the target must end up with the linked file's bytes; a copied
  // link would still depend on this path.
  fs::create_symlink(t.path() / "engine-build", src / "app" / "quillmoor-engine");
  // Longer than the new script: a copy that overwrote without truncating would leave the end of
  // this text behind.
  put(dst / "install.sh", "old and longer text");

  ASSERT_EQ(copy_tree(src, dst), std::nullopt);
  EXPECT_EQ(slurp(dst / "install.sh"), "#!/bin/bash\n");
  EXPECT_EQ(fs::status(dst / "install.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(slurp(dst / "app" / "webui" / "index.html"), "<html>");
  EXPECT_FALSE(fs::is_symlink(dst / "app" / "quillmoor-engine"));
  EXPECT_EQ(slurp(dst / "app" / "quillmoor-engine"), "ELF");
  EXPECT_FALSE(fs::exists(dst / ".DS_Store"));
  EXPECT_FALSE(fs::exists(dst / "app" / "webui" / ".DS_Store"));
}

TEST(CopyTree, FirstFailureIsTheResult) {
  qm::testing::TempDir t;
  auto missing = copy_tree(t.path() / "nope", t.path() / "out");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "No such file or directory");

  put(t.path() / "src" / "a", "1");
  // A plain file stands where a parent folder is needed, so "blocker/sub" can't be created.
  put(t.path() / "blocker", "a file where the target folder should be");
  EXPECT_TRUE(copy_tree(t.path() / "src", t.path() / "blocker" / "sub").has_value());

  // The file "a" beside it is copyable, so a failure here shows that a link without a target is
  // reported and not skipped.
  fs::create_symlink(t.path() / "gone", t.path() / "src" / "dangling");
  EXPECT_TRUE(copy_tree(t.path() / "src", t.path() / "out2").has_value());
}

TEST(LocalStateFiles, ExistingOnesInFixedOrder) {
  qm::testing::TempDir t;
  fs::path data = t.path() / "data", settings = t.path() / ".quillmoor";
  // Neither folder exists yet, and that gives an empty list.
  EXPECT_TRUE(local_state_files(data, settings).empty());
  // The creation order differs from the expected one, so the result can't simply follow it. The
  // ".bak-17" copy and the log must be left out, and so must api_token below.
  for (const char* name : {"candles.db-shm", "state_live.db", "candles.db", "state_paper.db-wal", "state_paper.db",
                           "state_live.db.bak-17", "quillmoor_paper.log"})
    put(data / name, "x");
  put(settings / "credentials.json", "{}");
  put(settings / "api_token", "t\n");
  // candles.db-shm is listed although there is no candles.db-wal: each companion file is looked
  // for on its own.
  EXPECT_EQ(local_state_files(data, settings),
            (std::vector<fs::path>{data / "state_paper.db", data / "state_paper.db-wal", data / "state_live.db",
                                   data / "candles.db", data / "candles.db-shm", settings / "credentials.json"}));
}

}  // namespace
}  // namespace qm::desktop
