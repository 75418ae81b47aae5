// The server folder inside the data folder with the paths of its files, and ServerInfo, the
// record of the connected server (server.json): while one is saved the bots run on the
// server and no local engine starts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/core/app_state.h"

namespace qm::desktop {

// data_dir/server, created with its parents on every call (owner-only; a failure is dropped
// and shows in the caller's own file operation).
std::filesystem::path server_dir(const std::filesystem::path& data_dir);
std::filesystem::path ssh_key_path(const std::filesystem::path& data_dir);      // server/id_ed25519
std::filesystem::path known_hosts_path(const std::filesystem::path& data_dir);  // server/known_hosts
std::filesystem::path install_log_path(const std::filesystem::path& data_dir);  // server/install.log
std::filesystem::path server_json_path(const std::filesystem::path& data_dir);  // server/server.json

struct ServerInfo {
  std::string host;  // as the user typed it, trimmed
  std::string url;   // base address of the server's engines
  std::string token;
  std::string version;
  uint64_t installed_at = 0;
  bool https_ok = false;
  bool operator==(const ServerInfo&) const = default;
};

// The record as a JSON object, members in field order.
Json server_info_json(const ServerInfo& info);

// The compact form for the page: one line, no blanks.
std::string serialize_server_info(const ServerInfo& info);

// Parses a record strictly: an object with all six fields exactly once and of their types
// (token not empty, installed_at a non-negative integer within 64 bits), further keys ignored; or an array of
// the six values in field order. nullopt for anything else, text after the value included.
std::optional<ServerInfo> parse_server_info(const std::string& text);

// The saved record, or nullopt when none is saved (a missing, unreadable, non-UTF-8 or
// invalid file all mean that no server is saved).
std::optional<ServerInfo> read_server_info(const std::filesystem::path& data_dir);

// Writes server.json through server.tmp (no links followed, 0600 from the start, synced)
// and an atomic rename. nullopt, or "couldn't write <tmp>: <error>" when the temporary file
// cannot be opened, else the system's error text of the step that failed.
std::optional<std::string> write_server_info(const std::filesystem::path& data_dir, const ServerInfo& info);

}  // namespace qm::desktop
