/*
 * Builds a log sink that stamps each record with the current time and, under one mutex, writes the
 * line to standard error and then to the optional capped file.
 */
#include "engine/service/program/engine_log.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"

namespace qm {

bool install_engine_log(const std::optional<std::filesystem::path>& file, uint64_t limit) {
  std::shared_ptr<CappedFile> out;
  if (file) out = CappedFile::open(*file, limit);
  // The sink holds shared pointers to the mutex and the file, so both outlive this call.
  auto mu = std::make_shared<std::mutex>();
  set_log_sink([out, mu](const LogRecord& record) {
    using namespace std::chrono;
    double now = duration<double>(system_clock::now().time_since_epoch()).count();
    std::string line = log_line(now, record.message);
    line += '\n';
    std::lock_guard<std::mutex> lock(*mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (out) out->write(line);
  });
  return !file || out != nullptr;
}

}  // namespace qm
