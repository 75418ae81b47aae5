// The record that the user accepted the licence and the risk disclosure
// (legal_acceptance.json in the data folder), the page's view of it, and the one test that
// holds the live engine back until the current terms are accepted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/core/app_state.h"

namespace qm::desktop {

inline constexpr const char* LEGAL_VERSION = "2026-10-12";
inline constexpr const char* LEGAL_NOTE =
    "Accepted in the Quillmoor app: the licence and terms of sale (EULA.md) and the risk disclosure (RISK.md) of "
    "this version.";

std::filesystem::path legal_file(const std::filesystem::path& data_dir);

// True exactly when the file holds a JSON object whose `accepted_version` is LEGAL_VERSION.
bool legal_accepted(const std::filesystem::path& data_dir);

// {accepted, accepted_version (text or null), accepted_at (non-negative whole number or
// null), current_version}; never fails.
Json legal_status(const std::filesystem::path& data_dir);

// The record's file text for a time: four members in name order, two-space indentation,
// no newline at the end.
std::string legal_record_text(uint64_t accepted_at);

// Creates the data folder when missing and writes the record with `now` over any earlier
// one. Answers nullopt, or the system's error text.
std::optional<std::string> record_legal_acceptance(const std::filesystem::path& data_dir, uint64_t now);

}  // namespace qm::desktop
