/*
 * Checks the exact ssh argument list and the life of the key pair, with each test working in a
 * temporary folder. The command test makes no connection: it either compares built arguments or
 * expects a failure before ssh runs. The key test runs the real ssh-keygen found through PATH, and
 * its steps build on each other, since each one starts from the files the previous one left.
 */
#include "desktop/remote/ssh.h"

#include <stdlib.h>

#include <fstream>
#include <gtest/gtest.h>

#include "desktop/core/server_record.h"
#include "common/testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(SshCommand, ArgumentsInOrder) {
  qm::testing::TempDir t;
  // The blank in this folder name is what puts the quoting of the known-hosts path to the test.
  fs::path data = t.path() / "Application Support" / "Quillmoor";
  const std::string key = (data / "server" / "id_ed25519").string();
  const std::vector<std::string> common = {"-i", key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o",
                                           "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o",
                                           "ServerAliveCountMax=8", "-o", "StrictHostKeyChecking=accept-new", "-o",
                                           "LogLevel=ERROR", "-o",
                                           // One quoted path: ssh would split an unquoted one at the blank.
                                           "UserKnownHostsFile=\"" + (data / "server" / "known_hosts").string() + "\""};
  auto with = [&](std::vector<std::string> tail) {
    auto all = common;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The first address loses its blanks, both schemes and the final slash, leaving admin, srv-1 and
  // 2222. Without a user, root is filled in; "+22" is read as 22, and a typed port is passed on
  // even when it is the default.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {" ssh://ssh://admin@srv-1:2222/ ", with({"-p", "2222", "admin@srv-1"})},
      {"203.0.113.10", with({"root@203.0.113.10"})},
      {"host:+22", with({"-p", "22", "root@host"})},
  };
  for (const auto& [address, args] : cases) {
    auto cmd = ssh_command(data, address);
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    EXPECT_EQ(cmd.value().program, "ssh");
    EXPECT_EQ(cmd.value().args, args) << address;
  }
  EXPECT_EQ(ssh_command(data, "@host").error(), "'' doesn't look like a user name");
  EXPECT_EQ(run_ssh(data, "host:x", "true").error(), "'x' isn't a port number");
  // A double quote inside the folder name would end the quoted known-hosts path early, so no
  // command may come back.
  EXPECT_FALSE(ssh_command(t.path() / "quote\"d", "host").ok());
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(EnsureSshKey, MakesThePairOnceAndMendsAHalfPair) {
  qm::testing::TempDir t;
  auto first = ensure_ssh_key(t.path());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first.value().starts_with("ssh-ed25519 "));
  EXPECT_TRUE(first.value().ends_with(" quillmoor-app"));
  fs::path key = ssh_key_path(t.path());
  const std::string private_text = slurp(key);
  EXPECT_EQ(ensure_ssh_key(t.path()).value(), first.value());
  EXPECT_EQ(slurp(key), private_text);  // never replaced while whole

  // With only the private half left, both halves must change: the old private key is not reused to
  // derive a new public one.
  fs::remove(key.string() + ".pub");
  auto renewed = ensure_ssh_key(t.path());
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(renewed.value(), first.value());
  EXPECT_NE(slurp(key), private_text);

  fs::remove(key);
  // Copied into a string first, since setenv may invalidate the pointer getenv returned.
  const std::string path = getenv("PATH");
  setenv("PATH", (t.path() / "nothing").c_str(), 1);
  auto missing = ensure_ssh_key(t.path());
  // Restored before the expectations, so that later code in this process finds its programs again.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(missing.error(),
            "couldn't run ssh-keygen (No such file or directory). This computer needs OpenSSH, which macOS and Windows "
            "10+ include.");
  EXPECT_FALSE(fs::exists(key.string() + ".pub"));  // the half pair was cleared
}

}  // namespace
}  // namespace qm::desktop
