#include "engine/core/market.h"

#include <cstdio>
#include <ctime>

namespace qm {

std::optional<int> timeframe_minutes(std::string_view key) {
  for (const auto& [k, minutes] : TIMEFRAMES)
    if (k == key) return minutes;
  return std::nullopt;
}

bool is_pair(std::string_view pair) {
  for (auto p : PAIRS)
    if (p == pair) return true;
  return false;
}

namespace {
std::tm utc_tm(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}
}  // namespace

std::string utc_minute_text(int64_t unix_seconds) {
  std::tm tm = utc_tm(unix_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string utc_second_text(int64_t unix_seconds) {
  std::tm tm = utc_tm(unix_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace qm
