/*
 * Publishes where a running engine listens as a small JSON file per mode in the data folder, and
 * reads it back. The writer fills a temporary file and renames it into place, so a reader finds
 * the old content or the new. Both readers start from the same lenient load, then differ: one
 * demands every field, the other only a port.
 */
#include "common/user_files/runtime_file.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/text/json.h"
#include "common/user_files/file_names.h"

namespace qm {
namespace {

// The file's JSON object; nullopt when the file is missing or holds anything else.
std::optional<Json> read_object(const std::filesystem::path& data_dir, const std::string& mode) {
  std::ifstream in(data_dir / files::runtime_json(mode), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions turned off, broken text parses to a discarded value, which is not an object
  // and so ends as nullopt below.
  Json j = Json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::filesystem::path write_runtime_info(const std::filesystem::path& data_dir, const std::string& mode,
                                         const std::string& host, int port,
                                         const std::filesystem::path& token_file) {
  using namespace std::chrono;
  Json info = Json::object();
  info["port"] = port;
  info["host"] = host;
  info["pid"] = static_cast<int64_t>(::getpid());
  info["mode"] = mode;
  info["app"] = "Quillmoor";
  info["started_ts"] = duration<double>(system_clock::now().time_since_epoch()).count();
  info["token_file"] = token_file.string();
  std::filesystem::path path = data_dir / files::runtime_json(mode);
  // The temporary file sits in the same folder because a rename is only atomic within one file
  // system.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text::dump(info, 2, true);
    // Closing flushes what is still buffered, so a full disk may show only here; the stream must
    // be checked after it.
    out.close();
    if (!out) throw std::runtime_error("can't write " + tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("can't write " + path.string() + ": " + ec.message());
  return path;
}

std::optional<RuntimeInfo> read_runtime_info(const std::filesystem::path& data_dir, const std::string& mode) {
  const std::optional<Json> file = read_object(data_dir, mode);
  if (!file) return std::nullopt;
  const Json& j = *file;
  auto member = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  const Json* port = member("port");
  const Json* host = member("host");
  const Json* pid = member("pid");
  const Json* file_mode = member("mode");
  const Json* app = member("app");
  const Json* started = member("started_ts");
  const Json* token = member("token_file");
  if (!port || !port->is_number_integer() || !host || !host->is_string() || !pid ||
      !pid->is_number_integer() || !file_mode || !file_mode->is_string() || !app || !app->is_string() ||
      !started || !started->is_number() || !token || !token->is_string())
    return std::nullopt;
  // Read as 64 bits so that the range check sees the number as written, before it is narrowed to
  // int.
  const int64_t p = port->get<int64_t>();
  const int64_t id = pid->get<int64_t>();
  // The mode inside must match the one asked for, so a file copied or renamed from the other mode
  // is not believed.
  if (p < 1 || p > 65535 || id < 1 || file_mode->get<std::string>() != mode) return std::nullopt;
  RuntimeInfo info;
  info.port = static_cast<int>(p);
  info.host = host->get<std::string>();
  info.pid = id;
  info.mode = mode;
  info.app = app->get<std::string>();
  info.started_ts = started->get<double>();
  info.token_file = token->get<std::string>();
  return info;
}

// Needs no member but the port, so it still answers when read_runtime_info rejects the file for
// another field. Only the low 16 bits are kept: 70000 gives 4464. A negative, fractional or text
// port gives nullopt.
std::optional<uint16_t> read_runtime_port(const std::filesystem::path& data_dir, const std::string& mode) {
  const std::optional<Json> file = read_object(data_dir, mode);
  if (!file) return std::nullopt;
  auto it = file->find("port");
  if (it == file->end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<uint16_t>(it->get<uint64_t>() & 0xFFFF);
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint16_t>(it->get<int64_t>() & 0xFFFF);
  return std::nullopt;
}

}  // namespace qm
