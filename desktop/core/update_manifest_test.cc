/*
 * Feeds literal manifest bodies and times to the parser, the date writer and the answer builder,
 * and compares the exact text that comes out. One test follows a manifest through to its
 * serialised answer, one calls the date conversion directly, and one reads the refusal messages.
 * The cases sit in tables, and a failed case prints its own input or message.
 */
#include "desktop/core/update_manifest.h"

#include <gtest/gtest.h>

#include "desktop/core/update_error.h"

namespace qm::desktop {
namespace {

TEST(UpdateManifest, ReadsTheOfferAndAnswersUpdateInfoInOrder) {
  // Another platform's package comes first with a different url and signature, so taking the first
  // entry would fail the checks below.
  Manifest m = parse_manifest(R"({"version":"0.1.1","notes":"Faster <b>charts</b>","pub_date":"2026-10-12T09:30:00Z",
    "platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"s"},
                 "linux-x86_64":{"url":"https://releases.example/q-0.1.1.tar.gz","signature":"untrusted comment: x"}}})");
  EXPECT_EQ(m.version, (Version{0, 1, 1}));
  EXPECT_EQ(m.url, "https://releases.example/q-0.1.1.tar.gz");
  EXPECT_EQ(m.signature, "untrusted comment: x");
  // Comparing the dumped text pins the key order as well as the values, and shows that markup in
  // the notes passes through unescaped.
  EXPECT_EQ(update_info(m, "0.1.0").dump(),
            R"({"version":"0.1.1","current_version":"0.1.0","notes":"Faster <b>charts</b>","date":"2026-10-12 9:30:00.0 +00:00:00"})");

  Manifest bare = parse_manifest(R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})");
  EXPECT_EQ(update_info(bare, "0.1.0").dump(),
            R"({"version":"1.0.0","current_version":"0.1.0","notes":null,"date":null})");
}

TEST(UpdateManifest, WritesTheDateWithSecondsFractionAndOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-10-12T09:30:00Z", "2026-10-12 9:30:00.0 +00:00:00"},
      {"2026-01-02T00:05:07.250+02:00", "2026-01-02 0:05:07.25 +02:00:00"},
      {"2024-02-29t23:59:59.000000001-05:30", "2024-02-29 23:59:59.000000001 -05:30:00"},
      {"2026-10-12 21:00:00.100z", "2026-10-12 21:00:00.1 +00:00:00"},
  };
  // The clock time is not shifted to UTC: 00:05:07.250+02:00 stays 0:05:07.25 with its offset.
  // Trailing zeros of the fraction go, but one digit remains, so no fraction becomes ".0".
  for (const auto& c : cases) EXPECT_EQ(update_date_text(c.in), c.out) << c.in;
  // Near misses: 29 February in 2025 (2024 is accepted above), hour 24, a point without digits, a
  // one-digit offset hour and a trailing space.
  for (const char* bad : {"", "2026-10-12", "2026-10-12T09:30:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-10-12T24:00:00Z", "2026-10-12T09:30:00.Z", "2026-10-12T09:30:00+2:00",
                          "2026-10-12T09:30:00Z ", "2026-10-12T09:30:00+24:00"})
    EXPECT_FALSE(update_date_text(bad)) << bad;
}

TEST(UpdateManifest, RefusesWhatDoesNotFollowTheFormat) {
  struct Case {
    const char* body;
    const char* why;
  } cases[] = {
      {"not json", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"platforms":{}})", "version is missing"},
      {R"({"version":"1.2","platforms":{}})", "major.minor.patch"},
      {R"({"version":"1.2.3","notes":5,"platforms":{}})", "notes must be text"},
      {R"({"version":"1.2.3","pub_date":"yesterday","platforms":{}})", "RFC 3339"},
      {R"({"version":"1.2.3"})", "platforms is missing"},
      {R"({"version":"1.2.3","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", "no package for linux-x86_64"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"signature":"s"}}})", "url is missing"},
      {R"({"version":"1.2.3","platforms":{"linux-x86_64":{"url":"u","signature":""}}})", "signature is missing"},
  };
  for (const auto& c : cases) {
    try {
      parse_manifest(c.body);
      ADD_FAILURE() << c.body;
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
      // rfind from position 0 can match only at the very start, so this is a prefix check.
      EXPECT_EQ(std::string(e.what()).rfind("the update manifest is not valid: ", 0), 0u);
    }
  }
}

}  // namespace
}  // namespace qm::desktop
