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

// Times from 0000-01-01 00:00:00 to 9999-12-31 23:59:59 UTC: four-digit years, worked out
// by the fast path below; other times go through the C library as before.
constexpr int64_t FAST_FIRST = -62167219200;
constexpr int64_t FAST_LAST = 253402300799;

// "YYYY-MM-DD HH:MM:SS" of a time in the fast range, into out (19 characters), without
// the C library: event lines write one per line, hundreds of thousands in a backtest.
void civil_text(int64_t t, char* out) {
  const int64_t days = floor_div(t, 86400);
  const int64_t secs = t - days * 86400;
  // Days to a civil date (proleptic Gregorian), with years starting on 1 March.
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  auto two = [](char* p, int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(out, year / 100);
  two(out + 2, year % 100);
  out[4] = '-';
  two(out + 5, month);
  out[7] = '-';
  two(out + 8, day);
  out[10] = ' ';
  two(out + 11, secs / 3600);
  out[13] = ':';
  two(out + 14, secs / 60 % 60);
  out[16] = ':';
  two(out + 17, secs % 60);
}

std::string slow_minute_text(int64_t unix_seconds) {
  std::tm tm = utc_tm(unix_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

void append_utc_minute_text(std::string& out, int64_t unix_seconds) {
  if (unix_seconds < FAST_FIRST || unix_seconds > FAST_LAST) {
    out += slow_minute_text(unix_seconds);
    return;
  }
  char buf[19];
  civil_text(unix_seconds, buf);
  out.append(buf, 16);
}

std::string utc_minute_text(int64_t unix_seconds) {
  std::string out;
  append_utc_minute_text(out, unix_seconds);
  return out;
}

std::string utc_second_text(int64_t unix_seconds) {
  if (unix_seconds >= FAST_FIRST && unix_seconds <= FAST_LAST) {
    char buf[19];
    civil_text(unix_seconds, buf);
    return std::string(buf, 19);
  }
  std::tm tm = utc_tm(unix_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace qm
