/*
 * Pins the log line's format under a fixed time zone, and checks that a capture takes records only
 * while it lives.
 */
#include "common/log.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(Log, LineIsLocalTimeWithMillisecondsThenMessage) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(log_line(1'700'000'000.1234, "hello"), "2023-11-14 22:13:20,123 hello");
  // Milliseconds are cut, not rounded, so .9999 stays within its second.
  EXPECT_EQ(log_line(1'700'000'000.9999, ""), "2023-11-14 22:13:20,999 ");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(Log, CaptureTakesRecordsAndRestoresThePreviousSink) {
  std::vector<std::string> outer;
  LogSink before = set_log_sink([&](const LogRecord& r) { outer.push_back(r.message); });
  {
    LogCapture capture;
    Logger("quillmoor.data").warning("careful");
    std::vector<LogRecord> want = {{"quillmoor.data", LogLevel::Warning, "careful"}};
    EXPECT_EQ(capture.records(), want);
  }
  Logger("x").info("after");
  EXPECT_EQ(outer, std::vector<std::string>{"after"});
  set_log_sink(before);
}

}  // namespace
}  // namespace qm
