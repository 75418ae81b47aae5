/*
 * Makes two keys and a package in a temporary folder, signs the package in various ways and runs
 * the texts through the parsers and the file check. Refusals are told apart by a piece of their
 * message, so each case shows which check stopped it. Most bad signatures differ from a good one
 * in a single respect, which keeps the earlier checks passing.
 */
#include "desktop/core/update_minisign.h"

#include <gtest/gtest.h>

#include "desktop/core/update_error.h"
#include "tests/support/update_fixture.h"

namespace qm::desktop {
namespace {

using namespace qm::desktop::testing;

// Splits a signature text so that a test can rebuild it with one line changed; getline drops the
// newlines, which must be added back.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// The test framework builds this anew for each test, so a test may change the package without
// affecting the others.
class UpdateMinisign : public ::testing::Test {
 protected:
  void SetUp() override {
    ours = make_key(dir.path(), "ours");
    theirs = make_key(dir.path(), "theirs");
    package = dir.path() / "package.tar.gz";
    // Larger than the 65536-byte read buffer, so hashing takes more than one read.
    write_file(package, std::string(100000, 'q'));
  }
  // Parsing happens in here too, so a refusal may come from the parser or from the file check. The
  // key is ours in every case, even for a signature made with the other one.
  void verify(const std::string& sig_text, const std::string& version = "0.1.1") {
    verify_minisign_file(package, parse_minisign_signature(sig_text), parse_minisign_key(ours.public_file), version);
  }
  TempDir dir;
  SigningKey ours, theirs;
  fs::path package;
};

TEST_F(UpdateMinisign, AcceptsHashedAndLegacySignaturesOfOurKey) {
  EXPECT_NO_THROW(verify(sign(ours, package, "timestamp:1 quillmoor 0.1.1")));
  EXPECT_NO_THROW(verify(sign(ours, package, "quillmoor 0.1.1", /*legacy=*/true)));
  EXPECT_TRUE(parse_minisign_signature(sign(ours, package, "quillmoor 0.1.1")).prehashed);
}

TEST_F(UpdateMinisign, ReadsTheKeyInEachOfItsForms) {
  MinisignKey from_file = parse_minisign_key(ours.public_file);
  // The public-key file's text is the reference, and the bare key line and the Base64 of the whole
  // file must give the same fields.
  for (const std::string& form : {ours.key_line(), base64(ours.public_file)}) {
    MinisignKey k = parse_minisign_key(form);
    EXPECT_EQ(k.key_id, from_file.key_id);
    EXPECT_EQ(k.public_key, from_file.public_key);
  }
  // The last value decodes to 42 bytes, the right length, so only its algorithm bytes can cause
  // the refusal.
  for (const std::string& bad : {std::string(""), std::string("RWQ"), std::string("untrusted comment: x\nnope\n"),
                                 base64("Ex" + std::string(40, 'a'))})
    EXPECT_NE(refusal([&] { parse_minisign_key(bad); }).find("not a minisign public key"), std::string::npos);
}

TEST_F(UpdateMinisign, RefusesEverySignatureThatDoesNotHold) {
  const std::string good = sign(ours, package, "quillmoor 0.1.1");
  auto l = lines(good);

  std::string other_algorithm = with_algorithm(good, "Ex");
  // The file's signature line is untouched and still holds; only the global signature can notice
  // the new comment, and it is checked before the version.
  std::string edited_comment = l[0] + "\n" + l[1] + "\ntrusted comment: quillmoor 9.9.9\n" + l[3] + "\n";

  struct Case {
    std::string name, signature, version, why;
  } cases[] = {
      {"another key", sign(theirs, package, "quillmoor 0.1.1"), "0.1.1", "signed with another key"},
      {"unknown algorithm", other_algorithm, "0.1.1", "algorithm this program does not accept"},
      {"edited trusted comment", edited_comment, "0.1.1", "signed comment does not match"},
      {"older version replayed", sign(ours, package, "quillmoor 0.1.0"), "0.1.1", "for another version"},
      {"garbage", "untrusted comment: a\nb\nc\nd\n", "0.1.1", "not a minisign signature"},
      {"no trusted comment", l[0] + "\n" + l[1] + "\n", "0.1.1", "not a minisign signature"},
  };
  for (const auto& c : cases)
    EXPECT_NE(refusal([&] { verify(c.signature, c.version); }).find(c.why), std::string::npos) << c.name;

  // The signature in good was made before this extra byte. The last check signs the changed
  // package again, so only the missing version is left to refuse.
  write_file(package, std::string(100000, 'q') + "!");
  EXPECT_NE(refusal([&] { verify(good); }).find("does not match the downloaded package"), std::string::npos);
  EXPECT_NE(refusal([&] { verify(sign(ours, package, "x", true)); }).find("for another version"), std::string::npos);
}

TEST(UpdateMinisignComment, NamesTheVersionOnlyAsWholeWords) {
  EXPECT_TRUE(trusted_comment_names("quillmoor 0.1.1", "0.1.1"));
  EXPECT_TRUE(trusted_comment_names("timestamp:17\tfile:q.tar.gz\tquillmoor 0.1.1 hashed", "0.1.1"));
  EXPECT_FALSE(trusted_comment_names("quillmoor 0.1.10", "0.1.1"));
  EXPECT_FALSE(trusted_comment_names("quillmoor 0.1.1.2", "0.1.1"));
  EXPECT_FALSE(trusted_comment_names("notquillmoor 0.1.1", "0.1.1"));
  // The needle has exactly one space, so two spaces do not match.
  EXPECT_FALSE(trusted_comment_names("quillmoor  0.1.1", "0.1.1"));
  EXPECT_FALSE(trusted_comment_names("0.1.1", "0.1.1"));
}

}  // namespace
}  // namespace qm::desktop
