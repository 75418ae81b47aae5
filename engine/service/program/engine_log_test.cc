#include "engine/service/program/engine_log.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every line of the engine's log goes to the file until it passes its limit; the file is
// then moved to "<file>.1" (replacing the one before) and a new, owner-only file started.
TEST(EngineLog, TheFileIsOwnerOnlyAndSetAsidePastItsLimit) {
  testing::TempDir dir;
  const fs::path log = dir.path() / "quillmoor_paper.log";
  const fs::path older = dir.path() / "quillmoor_paper.log.1";
  // A file already over the limit is set aside before the first line.
  std::ofstream(log) << std::string(300, 'x') << "\n";
  ASSERT_TRUE(install_engine_log(log, 200));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(text_of(older).size(), 301u);

  Logger logger("quillmoor.engine");
  // Each line is 24 characters of time, the message and a line feed: 24 + 46 + 1 = 71.
  for (int i = 0; i < 10; ++i) logger.info("line " + std::to_string(i) + " " + std::string(39, '.'));
  set_log_sink({});

  // 71 × 3 = 213 > 200: the third line of each file moves it aside, so lines 0-5 went
  // through two older copies, 6-8 are in the last one and 9 is alone in the new file.
  const std::string now = text_of(log), before = text_of(older);
  EXPECT_NE(now.find("line 9 "), std::string::npos) << now;
  EXPECT_EQ(now.find("line 8 "), std::string::npos) << now;
  for (const char* kept : {"line 6 ", "line 7 ", "line 8 "}) EXPECT_NE(before.find(kept), std::string::npos) << kept;
  EXPECT_EQ(before.find("line 5 "), std::string::npos) << before;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "quillmoor_paper.log.1.1"));
}

}  // namespace
}  // namespace qm
