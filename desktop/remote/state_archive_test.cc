// unpack_state_archive with archives made here: what a server normally sends, and archives
// whose members try to land outside the unpacking folder or pass a link off as a state file.
#include "desktop/remote/state_archive.h"

#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "desktop/remote/child_process.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// tar -czPf (names kept as given, "../" and leading "/" included) run in `cwd`.
void pack(const fs::path& archive, const fs::path& cwd, const std::vector<std::string>& members) {
  ChildCommand cmd{"tar", {"-C", cwd.string(), "-czPf", archive.string()}};
  cmd.args.insert(cmd.args.end(), members.begin(), members.end());
  auto run = run_child(cmd, Stream::null_device(), Stream::captured(), Stream::captured());
  ASSERT_TRUE(run.ok()) << run.err;
}

TEST(StateArchive, TakesOnlyRegularStateFiles) {
  qm::testing::TempDir t;
  fs::path src = t.path() / "src", into = t.path() / "into";
  fs::create_directories(into);
  for (const char* f : {"state_live.db", "state_live.db-wal", "state_paper.db", "candles.db", "state_live.db.bak-1"})
    put(src / f, f);
  fs::create_directories(src / "state_paper.db-shm");  // a folder under a state file's name
  pack(t.path() / "a.tgz", src,
       {"state_live.db", "state_live.db-wal", "state_paper.db", "candles.db", "state_live.db.bak-1", "state_paper.db-shm"});
  auto got = unpack_state_archive(t.path() / "a.tgz", into);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value(), (std::vector<std::string>{"state_paper.db", "state_live.db", "state_live.db-wal"}));
}

TEST(StateArchive, NothingLandsOutsideTheFolderAndLinksAreNotTaken) {
  qm::testing::TempDir t;
  fs::path work = t.path() / "work", into = t.path() / "into", outside = t.path() / "outside";
  fs::create_directories(into);
  fs::create_directories(work / "sub");
  fs::create_symlink(outside / "target", work / "sub" / "state_live.db");  // points out of the folder
  fs::create_symlink(outside / "target2", work / "sub" / "state_paper.db");
  put(work / "sub" / "state_paper.db-wal", "wal");

  struct Case {
    std::string name;
    std::vector<std::string> members;  // as packed from work/sub
  } cases[] = {
      {"a member named ../x", {"../x", "state_paper.db-wal"}},
      {"an absolute member", {(outside / "abs").string(), "state_paper.db-wal"}},
      {"links under state file names", {"state_live.db", "state_paper.db", "state_paper.db-wal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(work / "x", "dotdot");
    put(outside / "abs", "absolute");
    pack(t.path() / "a.tgz", work / "sub", c.members);
    fs::remove(work / "x");
    fs::remove(outside / "abs");
    fs::remove_all(into);
    fs::create_directories(into);
    auto got = unpack_state_archive(t.path() / "a.tgz", into);
    // Either tar refuses the archive or only the regular state file is taken; nothing lands
    // beside the folder, at the absolute path, or through the links.
    if (got.ok()) EXPECT_EQ(got.value(), std::vector<std::string>{"state_paper.db-wal"});
    else EXPECT_TRUE(got.error().starts_with("couldn't unpack the server's state: ")) << got.error();
    EXPECT_FALSE(fs::exists(t.path() / "x"));
    EXPECT_FALSE(fs::exists(work / "x"));
    EXPECT_FALSE(fs::exists(outside / "abs"));
    EXPECT_FALSE(fs::exists(outside / "target"));
    EXPECT_FALSE(fs::exists(outside / "target2"));
  }
}

TEST(StateArchive, Failures) {
  qm::testing::TempDir t;
  fs::create_directories(t.path() / "into");
  put(t.path() / "src" / "notes.txt", "n");
  pack(t.path() / "none.tgz", t.path() / "src", {"notes.txt"});
  EXPECT_EQ(unpack_state_archive(t.path() / "none.tgz", t.path() / "into").error(),
            "couldn't unpack the server's state: the download held none of the bots' state files");
  put(t.path() / "junk.tgz", "not an archive");
  auto junk = unpack_state_archive(t.path() / "junk.tgz", t.path() / "into").error();
  EXPECT_TRUE(junk.starts_with("couldn't unpack the server's state: ") && junk.find("gzip") != std::string::npos) << junk;
}

TEST(StateArchive, WhichLocalFilesAreKeptAside) {
  for (const char* name : {"state_paper.db", "state_live.db-wal", "state_paper.db-shm", "state_live.db.old"})
    EXPECT_TRUE(keeps_aside(name)) << name;
  for (const char* name : {"state_live.db.bak-17", "state_paper.db-wal.bak-1", "candles.db", "xstate_live.db", "server"})
    EXPECT_FALSE(keeps_aside(name)) << name;
}

}  // namespace
}  // namespace qm::desktop
