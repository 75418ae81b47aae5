// The server folder's paths and the server record's file.
#include "desktop/core/server_record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "desktop/core/file_io.h"
#include "desktop/core/paths.h"

namespace fs = std::filesystem;

namespace qm::desktop {
namespace {

// The parser stores non-negative integers as unsigned and negative ones as signed, so 7 passes and
// -1 fails. 18446744073709551616 no longer fits 64 bits, is stored as a floating-point number and
// fails too.
bool is_u64(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

std::optional<ServerInfo> from_values(const Json& host, const Json& url, const Json& token, const Json& version,
                                      const Json& installed_at, const Json& https_ok) {
  // The type checks must stand before the conversions: `get<std::string>()` throws on another
  // type, and the short-circuit keeps the token's emptiness test from reaching it.
  if (!host.is_string() || !url.is_string() || !token.is_string() || token.get<std::string>().empty() ||
      !version.is_string() || !is_u64(installed_at) || !https_ok.is_boolean())
    return std::nullopt;
  return ServerInfo{host.get<std::string>(),  url.get<std::string>(),      token.get<std::string>(),
                    version.get<std::string>(), installed_at.get<uint64_t>(), https_ok.get<bool>()};
}

}  // namespace

fs::path server_dir(const fs::path& data_dir) {
  // The parents are made with default rights and only the last folder with 0700. The chmod also
  // runs when the folder already exists, so one loosened to 0755 is tightened again.
  fs::path dir = data_dir / "server";
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // Owner-only from the start: it holds the SSH key and the server's token.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) (void)::chmod(dir.c_str(), 0700);
  return dir;
}

// Asking for any of these paths goes through server_dir, so it touches the disk: the folder is
// created or its rights are reset.
fs::path ssh_key_path(const fs::path& data_dir) { return server_dir(data_dir) / "id_ed25519"; }
fs::path known_hosts_path(const fs::path& data_dir) { return server_dir(data_dir) / "known_hosts"; }
fs::path install_log_path(const fs::path& data_dir) { return server_dir(data_dir) / "install.log"; }
fs::path server_json_path(const fs::path& data_dir) { return server_dir(data_dir) / "server.json"; }

Json server_info_json(const ServerInfo& info) {
  Json v = Json::object();
  v["host"] = info.host;
  v["url"] = info.url;
  v["token"] = info.token;
  v["version"] = info.version;
  v["installed_at"] = info.installed_at;
  v["https_ok"] = info.https_ok;
  return v;
}

std::string serialize_server_info(const ServerInfo& info) { return server_info_json(info).dump(); }

std::optional<ServerInfo> parse_server_info(const std::string& text) {
  if (!valid_utf8(text)) return std::nullopt;
  // A parsed object can no longer show that a key came twice, so repeats are caught while parsing.
  bool duplicate = false;
  std::set<std::string> top_keys;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is a key of the outermost object. In {"extra":[1,{"host":2}]} the inner "host"
    // arrives at depth 3 and does not clash with the record's own "host".
    if (event == Json::parse_event_t::key && depth == 1 &&
        !top_keys.insert(parsed.get<std::string>()).second)
      duplicate = true;
    // True keeps the value; the callback only watches and filters nothing out.
    return true;
  };
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // turns into nullopt.
  Json v = Json::parse(text, watch, false);
  if (v.is_discarded() || duplicate) return std::nullopt;
  if (v.is_array()) {
    // The size is checked before indexing, so v[0] to v[5] exist.
    if (v.size() != 6) return std::nullopt;
    return from_values(v[0], v[1], v[2], v[3], v[4], v[5]);
  }
  if (!v.is_object()) return std::nullopt;
  // Presence is settled first because operator[] on a mutable object inserts a null member for a
  // missing key.
  for (const char* key : {"host", "url", "token", "version", "installed_at", "https_ok"})
    if (!v.contains(key)) return std::nullopt;
  return from_values(v["host"], v["url"], v["token"], v["version"], v["installed_at"], v["https_ok"]);
}

std::optional<ServerInfo> read_server_info(const fs::path& data_dir) {
  auto text = read_whole_file(server_json_path(data_dir));
  return text ? parse_server_info(*text) : std::nullopt;
}

std::optional<std::string> write_server_info(const fs::path& data_dir, const ServerInfo& info) {
  const fs::path target = server_json_path(data_dir);
  // server.json becomes server.tmp in the same folder, so the rename stays within one directory
  // and replaces the old record in one step. If writing fails, the function returns before the
  // rename and the saved record is untouched.
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  // Never through a link someone placed there, and never readable by others, not even briefly.
  if (auto err = write_whole_file(tmp, server_info_json(info).dump(2), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600,
                                  true, true, "couldn't write " + tmp.string() + ": "))
    return err;
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace qm::desktop
