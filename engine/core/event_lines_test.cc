#include "engine/core/event_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace qm {
namespace {

// The opening literal of every event line the engine's sources write: the text a line
// writer (log, write_event, event, or a message put together first) is handed first.
std::set<std::string> written_openings() {
  const std::regex writer(
      R"re((?:\b(?:log|write_event)\(\s*(?:[\w.()_>-]+,\s*)?|\bevent\(\s*engine,\s*|std::string msg = )(?:std::string\()?"([^"]*)")re");
  std::set<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(QM_SOURCE_DIR) / "engine")) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".cc") || name.ends_with("_test.cc")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (std::sregex_iterator it(source.begin(), source.end(), writer), end; it != end; ++it) {
      const auto at = static_cast<size_t>(it->position(0));
      if (at >= 7 && source.compare(at - 7, 7, "Logger ") == 0) continue;  // a logger's name
      found.insert((*it)[1].str());
    }
  }
  return found;
}

TEST(EventLines, TheListHoldsEveryOpeningTheSourcesWriteAndNothingElse) {
  std::set<std::string> listed;
  for (std::string_view o : event_line_openings()) EXPECT_TRUE(listed.emplace(o).second) << "twice: " << o;
  const std::set<std::string> written = written_openings();
  for (const std::string& o : written) EXPECT_TRUE(listed.count(o)) << "written but not listed: \"" << o << '"';
  for (const std::string& o : listed) EXPECT_TRUE(written.count(o)) << "listed but never written: \"" << o << '"';
}

}  // namespace
}  // namespace qm
