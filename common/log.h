// The engine's log: named loggers write records (logger name, level, message) to one
// process-wide sink. The default sink writes "YYYY-MM-DD HH:MM:SS,mmm <message>" lines in
// local time to standard error; tests swap in a LogCapture to read what was logged.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class LogLevel { Info = 20, Warning = 30, Error = 40 };

struct LogRecord {
  std::string logger;  // "quillmoor.data", ...
  LogLevel level = LogLevel::Info;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

using LogSink = std::function<void(const LogRecord&)>;

// Installs `sink` for every logger and returns the one it replaces; an empty sink puts
// back the standard-error sink. Safe to call from any thread.
LogSink set_log_sink(LogSink sink);

// The standard-error sink: one line per record, local time and message.
void stderr_log_sink(const LogRecord& record);

// "YYYY-MM-DD HH:MM:SS,mmm <message>" with the local date and time of `unix_seconds`.
std::string log_line(double unix_seconds, std::string_view message);

// A named logger; cheap to make, holds only its name.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void info(std::string_view message) const { write(LogLevel::Info, message); }
  void warning(std::string_view message) const { write(LogLevel::Warning, message); }
  void error(std::string_view message) const { write(LogLevel::Error, message); }
  void write(LogLevel level, std::string_view message) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Collects every record while it lives (restoring the previous sink afterwards).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<LogRecord> records() const;
  // The messages only, in order.
  std::vector<std::string> messages() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
  LogSink previous_;
};

}  // namespace qm
