// Reading and writing the legal-acceptance record.
#include "desktop/core/legal.h"

#include <fcntl.h>

#include <system_error>

#include "desktop/core/file_io.h"

namespace fs = std::filesystem;

namespace qm::desktop {
namespace {

// The file parsed, or nullopt when it cannot be read or is not JSON.
std::optional<Json> read_record(const fs::path& data_dir) {
  auto text = read_whole_file(legal_file(data_dir));
  if (!text) return std::nullopt;
  // With exceptions switched off, malformed text comes back as a discarded value instead of
  // throwing.
  Json v = Json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

fs::path legal_file(const fs::path& data_dir) { return data_dir / "legal_acceptance.json"; }

bool legal_accepted(const fs::path& data_dir) {
  auto v = read_record(data_dir);
  if (!v || !v->is_object()) return false;
  auto it = v->find("accepted_version");
  // The type is tested before get, which would throw on a number or null. The version must match
  // exactly, so a record of any other version, older or newer, doesn't count.
  return it != v->end() && it->is_string() && it->get<std::string>() == LEGAL_VERSION;
}

Json legal_status(const fs::path& data_dir) {
  Json out = Json::object();
  auto v = read_record(data_dir);
  out["accepted"] = legal_accepted(data_dir);
  // Both start as null and are replaced only by a value of the right type, so the page finds the
  // same four members whatever the file holds.
  out["accepted_version"] = nullptr;
  out["accepted_at"] = nullptr;
  if (v && v->is_object()) {
    if (auto it = v->find("accepted_version"); it != v->end() && it->is_string()) out["accepted_version"] = *it;
    if (auto it = v->find("accepted_at"); it != v->end()) {
      // 1.5 fails both tests and -1 fails the second, so each stays null; 0 is shown.
      if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) out["accepted_at"] = *it;
    }
  }
  out["current_version"] = LEGAL_VERSION;
  return out;
}

std::string legal_record_text(uint64_t accepted_at) {
  Json record = Json::object();
  // Json keeps members in the order they are added, so these lines set the order in the file.
  record["accepted_at"] = accepted_at;
  record["accepted_version"] = LEGAL_VERSION;
  record["documents"] = Json::array({"EULA.md", "RISK.md"});
  record["note"] = LEGAL_NOTE;
  return record.dump(2);
}

std::optional<std::string> record_legal_acceptance(const fs::path& data_dir, uint64_t now) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // ec is tested, not the return value, which is also false when the folder already exists.
  if (ec) return ec.message();
  // Written in place: a failed write leaves a record that reads as not accepted.
  return write_whole_file(legal_file(data_dir), legal_record_text(now), O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

}  // namespace qm::desktop
