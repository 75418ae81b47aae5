/*
 * Builds small archives in temporary folders, unpacks them and looks at both the outcome and the
 * disk. One test covers an archive that must unpack in full, one adds a single forbidden entry to
 * an otherwise good archive, and one covers damaged input and the two limits. Refusals are matched
 * by a piece of their message, so a case cannot pass because of a different check.
 */
#include "desktop/core/update_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/core/update_error.h"
#include "tests/support/update_fixture.h"

namespace qm::desktop {
namespace {

using namespace qm::desktop::testing;

TEST(UpdatePackage, UnpacksFilesFoldersAndInsideLinksWithoutSpecialBits) {
  TempDir dir;
  fs::path pkg = dir.path() / "p.tar.gz", dest = dir.path() / "dest";
  fs::create_directory(dest);
  // The "./" entry stands for the package's own folder and is skipped. The third field is a file's
  // content or a symbolic link's target, and the fifth a hard link's target, which has to be
  // unpacked before the link.
  make_package(pkg, {{"./", AE_IFDIR, "", 0755},
                     {"./quillmoor", AE_IFREG, "#!/bin/sh\n", 06755},
                     {"webui/js", AE_IFDIR, "", 0755},
                     {"webui/js/app.js", AE_IFREG, "let a = 1;", 0644},
                     {"webui/current", AE_IFLNK, "js/app.js"},
                     {"webui/copy.js", AE_IFREG, "", 0644, "webui/js/app.js"}});
  unpack_package(pkg, dest);
  EXPECT_EQ(read_file(dest / "webui/js/app.js"), "let a = 1;");
  EXPECT_EQ(read_file(dest / "webui/current"), "let a = 1;");
  EXPECT_EQ(read_file(dest / "webui/copy.js"), "let a = 1;");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "quillmoor").c_str(), &st), 0);
  // The mask 07777 keeps the special bits visible, so 06755 must really have become 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id and set-group-id dropped
}

TEST(UpdatePackage, RefusesEntriesThatLeadOutOrAreSpecial) {
  struct Case {
    const char* name;
    Entry entry;
    const char* why;
  } cases[] = {
      {"absolute path", {"/tmp/evil", AE_IFREG, "x"}, "absolute path"},
      {"dot-dot", {"../evil", AE_IFREG, "x"}, "\"..\""},
      {"dot-dot inside", {"webui/../../evil", AE_IFREG, "x"}, "\"..\""},
      {"character device", {"dev", AE_IFCHR}, "special file"},
      {"fifo", {"pipe", AE_IFIFO}, "special file"},
      {"absolute link", {"webui/etc", AE_IFLNK, "/etc"}, "the link \"webui/etc\" points to \"/etc\","},
      {"link up and out", {"webui/up", AE_IFLNK, "../../x"}, "the link \"webui/up\" points to \"../../x\","},
      // The message says what the link is, not that it leaves the package: it does not.
      {"link up, even inside",
       {"./server/app/webui", AE_IFLNK, "../../webui"},
       "the link \"./server/app/webui\" points to \"../../webui\", and a link in the package may only point down"},
      {"hard link out", {"h", AE_IFREG, "", 0644, "../../etc/passwd"}, "\"..\""},
      {"hard link absolute", {"h", AE_IFREG, "", 0644, "/etc/passwd"}, "absolute path"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // dest lies two levels down so that an escape stays within the temporary folder: "../evil" and
    // "webui/../../evil" would both land in "a".
    fs::path pkg = dir.path() / "p.tar.gz", dest = dir.path() / "a" / "dest";
    fs::create_directories(dest);
    // The good folder comes first, so the refusal happens with unpacking already under way.
    make_package(pkg, {{"webui", AE_IFDIR, "", 0755}, c.entry});
    try {
      unpack_package(pkg, dest);
      ADD_FAILURE() << c.name;
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
    }
    // A thrown error alone would not show that nothing had been written outside before it.
    EXPECT_FALSE(fs::exists(dir.path() / "evil")) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "evil")) << c.name;
  }
}

TEST(UpdatePackage, RefusesBrokenAndOversizedArchives) {
  TempDir dir;
  fs::path dest = dir.path() / "dest";
  fs::create_directory(dest);
  fs::path junk = dir.path() / "junk.tar.gz";
  write_file(junk, "this is not an archive");
  EXPECT_THROW(unpack_package(junk, dest), UpdateError);

  fs::path big = dir.path() / "big.tar.gz";
  make_package(big, {{"a", AE_IFREG, std::string(600, 'a')}, {"b", AE_IFREG, std::string(600, 'b')}});
  // The files hold 600 bytes each: the first fits in 1000, and the second brings the sum to 1200.
  EXPECT_THROW(unpack_package(big, dest, {1000, 10}), UpdateError);
  // The byte limit is ample here, so the second entry fails on the count alone.
  EXPECT_THROW(unpack_package(big, dest, {1 << 20, 1}), UpdateError);

  // Cut short: the gzip stream ends inside a file.
  std::string whole = read_file(big);
  fs::path cut = dir.path() / "cut.tar.gz";
  write_file(cut, whole.substr(0, whole.size() / 2));
  // A new folder, since the two runs above have left files in dest.
  fs::path dest2 = dir.path() / "dest2";
  fs::create_directory(dest2);
  EXPECT_THROW(unpack_package(cut, dest2), UpdateError);
}

}  // namespace
}  // namespace qm::desktop
