// The page's module of word lists as committed against the one the tables give today, so the
// page's copy can never drift from the engine's.
#include "engine/tools/page_words/page_words.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(PageWords, CommittedModuleIsTheTablesOwn) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/webui/js/engine_words.js", std::ios::binary);
  ASSERT_TRUE(in) << "webui/js/engine_words.js is missing";
  std::ostringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), page_words_module())
      << "webui/js/engine_words.js differs from the engine's tables; write it again with "
         "build/release/bin/quillmoor-page-words > webui/js/engine_words.js";
}

}  // namespace
}  // namespace qm
