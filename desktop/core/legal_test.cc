// The acceptance record: its exact file, and what counts as accepted.
#include "desktop/core/legal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace qm::desktop {
namespace {

// Runs the acceptance record through real files in a temporary folder that each test gets afresh.
// The fixture's write and read go straight to the file at legal_file(dir_), bypassing the code
// under test, so a test can plant any text or see the exact bytes written. The tests cover a round
// trip, records that are missing or malformed, and writes that the system refuses.
class LegalTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(legal_file(dir_), std::ios::binary) << text; }
  std::string read() {
    std::ifstream in(legal_file(dir_), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  qm::testing::TempDir tmp_;
  // Must stay below tmp_, since members are initialised in the order of declaration and this one
  // copies its path.
  fs::path dir_ = tmp_.path();
};

TEST_F(LegalTest, RecordIsWrittenByteForByteAndReadsAsAccepted) {
  // Neither folder exists yet, so this also covers their creation.
  ASSERT_EQ(record_legal_acceptance(dir_ / "new" / "folder", 1700000000), std::nullopt);
  // From here the fixture's helpers look in the folder just created.
  dir_ /= "new/folder";
  // Compares exact bytes, so the indentation, the member order and the absence of a final newline
  // all count.
  EXPECT_EQ(read(),
            "{\n"
            "  \"accepted_at\": 1700000000,\n"
            "  \"accepted_version\": \"2026-10-12\",\n"
            "  \"documents\": [\n"
            "    \"EULA.md\",\n"
            "    \"RISK.md\"\n"
            "  ],\n"
            "  \"note\": \"Accepted in the Quillmoor app: the licence and terms of sale (EULA.md) and the risk "
            "disclosure (RISK.md) of this version.\"\n"
            "}");
  // dump follows the order in which legal_status adds the members, which is why accepted_version
  // comes before accepted_at here but after it in the file.
  EXPECT_EQ(legal_status(dir_).dump(),
            R"({"accepted":true,"accepted_version":"2026-10-12","accepted_at":1700000000,"current_version":"2026-10-12"})");
  // Recording again replaces the time.
  ASSERT_EQ(record_legal_acceptance(dir_, 1800000000), std::nullopt);
  EXPECT_EQ(legal_status(dir_)["accepted_at"], 1800000000);
}

// A version that is a string is reported back even when it is not the current one; the number
// 20261012 is shown as null.
TEST_F(LegalTest, StatusOfMissingOlderOrMalformedRecords) {
  struct Case {
    const char* file;  // nullptr: no file
    const char* status;
  } cases[] = {
      {nullptr, R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-10-12"})"},
      {R"({"accepted_version":"2025-01-01","accepted_at":5})",
       R"({"accepted":false,"accepted_version":"2025-01-01","accepted_at":5,"current_version":"2026-10-12"})"},
      {R"(["2026-10-12"])",
       R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-10-12"})"},
      {"{\"accepted_version\":\"2026-10-12\",", R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-10-12"})"},
      // The time is shown only as a non-negative whole number; acceptance follows the version alone.
      {R"({"accepted_version":"2026-10-12","accepted_at":1.5})",
       R"({"accepted":true,"accepted_version":"2026-10-12","accepted_at":null,"current_version":"2026-10-12"})"},
      {R"({"accepted_version":"2026-10-12","accepted_at":-1})",
       R"({"accepted":true,"accepted_version":"2026-10-12","accepted_at":null,"current_version":"2026-10-12"})"},
      {R"({"accepted_version":20261012,"accepted_at":"7"})",
       R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-10-12"})"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's file, so a case without text really finds none.
    fs::remove(legal_file(dir_));
    if (c.file) write(c.file);
    EXPECT_EQ(legal_status(dir_).dump(), c.status) << (c.file ? c.file : "(no file)");
    EXPECT_EQ(legal_accepted(dir_), legal_status(dir_)["accepted"].get<bool>());
  }
}

TEST_F(LegalTest, FailuresAnswerTheSystemsText) {
  std::ofstream(dir_ / "plain") << "x";
  // plain is a regular file, so creating a folder beneath it fails before any record is opened.
  EXPECT_EQ(record_legal_acceptance(dir_ / "plain" / "sub", 1), "Not a directory");
  fs::create_directory(legal_file(dir_));  // the record's name taken by a folder
  // The folder exists, so this failure comes from opening the record for writing, and its text
  // carries no prefix.
  EXPECT_EQ(record_legal_acceptance(dir_, 1), "Is a directory");
}

}  // namespace
}  // namespace qm::desktop
