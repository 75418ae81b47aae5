#include "engine/service/store/file_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/testing/temp_dir.h"
#include "engine/service/testing/state_file.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Until pred holds or ten seconds have passed (file events come a moment after the write).
template <typename F>
bool eventually(F pred) {
  for (int i = 0; i < 10'000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

TEST(FileWatch, SeesWritesRenamesAndNewFilesOfTheWatchedDatabase) {
  testing::TempDir dir;
  const fs::path db = dir.path() / "state_paper.db";
  FileWatch watch({db});
  ASSERT_TRUE(watch.watching());
  EXPECT_EQ(watch.changes(), 0u);

  testing::StateFile file(db);  // made, with its write-ahead log
  EXPECT_TRUE(eventually([&] { return watch.changes() > 0; }));
  const uint64_t made = watch.changes();
  file.put_snapshot(Json::object({{"cash", 1}}));
  EXPECT_TRUE(eventually([&] { return watch.changes() > made; }));

  const uint64_t saved = watch.changes();
  fs::rename(db, dir.path() / "state_paper.db.bak-1");  // a reset sets the file aside
  EXPECT_TRUE(eventually([&] { return watch.changes() > saved; }));
  EXPECT_TRUE(watch.watching());
}

TEST(FileWatch, OtherNamesInTheFolderDoNotCount) {
  testing::TempDir dir;
  FileWatch watch({dir.path() / "candles.db"});
  ASSERT_TRUE(watch.watching());
  // The log, the shared-memory index and a longer name are written, then a file that
  // counts comes by a rename, a single event. Events come in order, so once that one is
  // counted the others have been read too: the count moved once.
  for (const char* name : {"quillmoor_paper.log", "candles.db-shm", "candles.db.bak", "journal.tmp"})
    std::ofstream(dir.path() / name) << "x";
  fs::rename(dir.path() / "journal.tmp", dir.path() / "candles.db-journal");
  EXPECT_TRUE(eventually([&] { return watch.changes() > 0; }));
  EXPECT_EQ(watch.changes(), 1u);
}

TEST(FileWatch, AMissingOrVanishedFolderTurnsTheWatchOff) {
  testing::TempDir dir;
  EXPECT_FALSE(FileWatch({dir.path() / "nowhere" / "candles.db"}).watching());

  fs::create_directories(dir.path() / "data");
  FileWatch watch({dir.path() / "data" / "candles.db"});
  ASSERT_TRUE(watch.watching());
  fs::remove_all(dir.path() / "data");
  EXPECT_TRUE(eventually([&] { return !watch.watching(); }));
}

}  // namespace
}  // namespace qm
