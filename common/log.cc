/*
 * Sends log records to one process-wide sink, held by a shared pointer behind a mutex; a null
 * pointer means standard error. A logger copies the pointer under the lock and calls the sink
 * after releasing it, so a sink can be replaced while another thread is still running it.
 */
#include "common/log.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

namespace qm {
namespace {

// A static inside a function is built on first use, so logging also works during the start-up of
// other static objects.
std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const LogSink>& sink_slot() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

}  // namespace

LogSink set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  auto& slot = sink_slot();
  LogSink previous = slot ? *slot : LogSink();
  slot = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  return previous;
}

std::string log_line(double unix_seconds, std::string_view message) {
  if (!std::isfinite(unix_seconds) || std::fabs(unix_seconds) > 1e15) unix_seconds = 0;
  // Floor keeps the fraction from going negative before 1970: -0.25 gives -1 and 750 ms.
  double whole = std::floor(unix_seconds);
  int ms = static_cast<int>((unix_seconds - whole) * 1000.0);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d,%03d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  std::string out = buf;
  out += message;
  return out;
}

void stderr_log_sink(const LogRecord& record) {
  using namespace std::chrono;
  double now = duration<double>(system_clock::now().time_since_epoch()).count();
  std::string line = log_line(now, record.message);
  line += '\n';
  // The line goes out in one call, so lines from several threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void Logger::write(LogLevel level, std::string_view message) const {
  // Calling the sink under this lock would deadlock a sink that logs or installs another sink.
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    sink = sink_slot();
  }
  LogRecord record{name_, level, std::string(message)};
  if (sink)
    (*sink)(record);
  else
    stderr_log_sink(record);
}

LogCapture::LogCapture() {
  previous_ = set_log_sink([this](const LogRecord& r) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(r);
  });
}

// Nested captures must end in reverse order, since each puts back the sink it found.
LogCapture::~LogCapture() { set_log_sink(std::move(previous_)); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

}  // namespace qm
