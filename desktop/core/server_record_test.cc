// The server record: its file layout and rights, its strict reader, and the folder's rights.
#include "desktop/core/server_record.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/testing/temp_dir.h"

namespace fs = std::filesystem;

namespace qm::desktop {
namespace {

// Gives each test its own temporary data folder and a sample record whose token holds a quote and
// a backslash, so the JSON escaping is exercised along with the layout.
class ServerRecordTest : public ::testing::Test {
 protected:
  // Binary mode compares the bytes as stored; a file that cannot be opened reads as an empty
  // string.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    // Zeroed, so a failed lstat gives mode 0 and the expectation fails instead of reading garbage.
    // lstat also reports a link itself, not its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Drops the file-type bits and keeps the permission, set-id and sticky bits.
    return st.st_mode & 07777;
  }
  qm::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ has to stay above dir_.
  fs::path dir_ = tmp_.path();
  ServerInfo info_{"root@srv-1", "https://srv-1.example:8443", "tok\"en\\", "1.4.0", 1767225600, false};
};

// The umask is set to the common 022, under which an ordinary new file would end as 0644; the 0600
// and 0700 below therefore come from the code and not from a strict mask.
TEST_F(ServerRecordTest, WrittenFileHasTheLayoutAndIsOwnerOnly) {
  ::umask(022);
  ASSERT_EQ(write_server_info(dir_, info_), std::nullopt);
  EXPECT_EQ(read(server_json_path(dir_)),
            "{\n"
            "  \"host\": \"root@srv-1\",\n"
            "  \"url\": \"https://srv-1.example:8443\",\n"
            "  \"token\": \"tok\\\"en\\\\\",\n"
            "  \"version\": \"1.4.0\",\n"
            "  \"installed_at\": 1767225600,\n"
            "  \"https_ok\": false\n"
            "}");
  EXPECT_EQ(mode_of(server_json_path(dir_)), 0600u);
  EXPECT_EQ(mode_of(dir_ / "server"), 0700u);
  // The rename has consumed the temporary file.
  EXPECT_FALSE(fs::exists(dir_ / "server" / "server.tmp"));
  EXPECT_EQ(read_server_info(dir_), info_);
  EXPECT_EQ(serialize_server_info(info_),
            R"({"host":"root@srv-1","url":"https://srv-1.example:8443","token":"tok\"en\\","version":"1.4.0",)"
            R"("installed_at":1767225600,"https_ok":false})");
}

TEST_F(ServerRecordTest, WriteNeverFollowsALinkAndKeepsTheOldRecordOnFailure) {
  ASSERT_EQ(write_server_info(dir_, info_), std::nullopt);
  // Someone places a link where the temporary file goes: the write refuses it and the link's
  // target, like the saved record, stays as it was.
  std::ofstream(dir_ / "victim") << "untouched";
  // server.tmp is the name write_server_info opens, and O_NOFOLLOW makes that open fail with
  // ELOOP, whose text is expected below.
  fs::create_symlink(dir_ / "victim", dir_ / "server" / "server.tmp");
  ServerInfo other = info_;
  other.host = "other";
  auto err = write_server_info(dir_, other);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "couldn't write " + (dir_ / "server" / "server.tmp").string() + ": Too many levels of symbolic links");
  EXPECT_EQ(read(dir_ / "victim"), "untouched");
  // The old record, not `other`, is still read back: the failure came before the rename.
  EXPECT_EQ(read_server_info(dir_), info_);
  // A left-over temporary file with loose rights is overwritten and ends owner-only.
  fs::remove(dir_ / "server" / "server.tmp");
  std::ofstream(dir_ / "server" / "server.tmp") << "stale";
  // The mode given to open applies only to a file it creates, so this existing 0666 file checks
  // that the rights are also set on one that is reused.
  fs::permissions(dir_ / "server" / "server.tmp", fs::perms(0666));
  ASSERT_EQ(write_server_info(dir_, other), std::nullopt);
  EXPECT_EQ(mode_of(server_json_path(dir_)), 0600u);
  EXPECT_EQ(read_server_info(dir_)->host, "other");
}

TEST_F(ServerRecordTest, ReaderIsStrict) {
  // The six members come without braces, so a case can append a further key, a duplicate or
  // trailing text.
  const std::string six = R"("host":"h","url":"u","token":"t","version":"v","installed_at":7,"https_ok":true)";
  // The cases probe each rule from both sides. 18446744073709551615 is the largest accepted
  // installed_at and one more is refused; an extra "host" nested deeper is ignored while a second
  // one at the top is refused; an array passes with six values and fails with five.
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {"{" + six + "}", true},
      {" \n{" + six + R"(,"extra":[1,{"host":2}]})" + "\n", true},  // extra keys and blanks around
      {R"({"https_ok":true,"installed_at":7,"version":"v","token":"t","url":"u","host":"h"})", true},
      {R"(["h","u","t","v",7,true])", true},
      {R"({"host":"h","url":"u","token":"t","version":"v","installed_at":18446744073709551615,"https_ok":false})", true},
      {"", false},
      {R"({"host":"h","url":"u","token":"t","version":"v","installed_at":7})", false},
      {"{" + six + R"(,"host":"h2"})", false},
      {R"({"host":"h","url":"u","token":"t","version":"v","installed_at":-1,"https_ok":true})", false},
      {R"({"host":"h","url":"u","token":"t","version":"v","installed_at":1.5,"https_ok":true})", false},
      {R"({"host":"h","url":"u","token":"t","version":"v","installed_at":18446744073709551616,"https_ok":true})", false},
      {R"({"host":"h","url":"u","token":"t","version":"v","installed_at":7,"https_ok":1})", false},
      {R"({"host":5,"url":"u","token":"t","version":"v","installed_at":7,"https_ok":true})", false},
      {R"({"host":"h","url":"u","token":"","version":"v","installed_at":7,"https_ok":true})", false},
      {"{" + six + "} x", false},
      {"{" + six + "}}", false},
      {R"({"host":"h)" "\xff" R"(","url":"u","token":"t","version":"v","installed_at":7,"https_ok":true})", false},
      {R"(["h","u","t","v",7])", false},
  };
  for (const auto& c : cases) {
    // server_json_path creates the folder, so the first case can write without an earlier record.
    // The temporary stream is closed at the end of the statement, which flushes the text before it
    // is read back.
    std::ofstream(server_json_path(dir_), std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(read_server_info(dir_).has_value(), c.read) << c.text;
  }
  fs::remove(server_json_path(dir_));
  // A missing file reads like an invalid one: no server is saved.
  EXPECT_FALSE(read_server_info(dir_));
}

TEST_F(ServerRecordTest, PathsRecreateTheFolderOwnerOnly) {
  // Starts from a missing folder, so the next call has to create it.
  fs::remove_all(dir_ / "server");
  EXPECT_EQ(install_log_path(dir_), dir_ / "server" / "install.log");
  EXPECT_EQ(mode_of(dir_ / "server"), 0700u);
  // Loosens the rights on purpose: asking for another path must bring an existing folder back to
  // 0700.
  fs::permissions(dir_ / "server", fs::perms(0755));
  EXPECT_EQ(ssh_key_path(dir_), dir_ / "server" / "id_ed25519");
  EXPECT_EQ(mode_of(dir_ / "server"), 0700u);
  EXPECT_EQ(known_hosts_path(dir_), dir_ / "server" / "known_hosts");
}

}  // namespace
}  // namespace qm::desktop
