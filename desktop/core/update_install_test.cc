/*
 * Exercises installing an update, the write probe, the removal of leftovers and the restart on
 * real folders, each test in its own temporary directory. Installs are judged by the program's
 * content and by what lies in the directory afterwards, which names_in lists in sorted order.
 * Rename failures come from replaced calls in RenameCalls, while the read-only file system and the
 * ending program are set up in forked children that the test waits for.
 */
#include "desktop/core/update_install.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/core/update_error.h"
#include "tests/support/update_fixture.h"

namespace qm::desktop {
namespace {

using namespace qm::desktop::testing;

// Sorted because directory_iterator gives no fixed order. A dot sorts before letters, so the work
// folder an install leaves comes out as names[0].
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateInstall, SwapsTheNewCopyInAndKeepsTheOldOneForTheNextStart) {
  TempDir dir;
  fs::path app = dir.path() / "quillmoor";
  fs::create_directory(app);
  fs::permissions(app, fs::perms(0755));
  write_file(app / "quillmoor", "old");
  fs::path pkg = dir.path() / "pkg.tar.gz";
  make_package(pkg, release_entries("0.1.1"));

  install_package(pkg, app / "");  // a trailing slash names the same folder
  EXPECT_EQ(read_file(app / "quillmoor"), "#!/bin/sh\necho quillmoor 0.1.1\n");
  // mkdtemp makes the work folder 0700, so 0755 shows that install_package copied the installed
  // folder's mode to the new copy.
  EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms(0755));
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].rfind(".quillmoor-old-", 0), 0u);
  EXPECT_EQ(read_file(dir.path() / names[0] / "quillmoor"), "old");

  write_file(dir.path() / ".quillmoor-other", "kept");
  fs::create_directory(dir.path() / ".quillmoor-download-abcdef");
  fs::create_directory(dir.path() / ".quillmoor-new-ABCDEF");
  // Only a suffix of exactly six characters marks a work folder, so this one stays. The link below
  // has six, but stays because it is a symbolic link.
  fs::create_directory(dir.path() / ".quillmoor-new-toolong1");
  fs::create_directory_symlink(app, dir.path() / ".quillmoor-old-linkto");
  // Three folders go: the two made above with six-character suffixes, and the replaced copy that
  // the install left.
  remove_update_leftovers(app);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".quillmoor-new-toolong1", ".quillmoor-old-linkto",
                                                            ".quillmoor-other", "pkg.tar.gz", "quillmoor"}));
  EXPECT_TRUE(fs::exists(app / "quillmoor"));
}

TEST(UpdateInstall, AFailedInstallLeavesTheProgramAndNothingElse) {
  TempDir dir;
  fs::path app = dir.path() / "app";
  fs::create_directory(app);
  write_file(app / "quillmoor", "old");
  // Each package must be refused with the text in why. The first three fail the check of the
  // program after unpacking, which uses lstat and so does not follow the link; the last is refused
  // for its path while unpacking.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* why;
  } cases[] = {
      {"no program", {{"presets.json", AE_IFREG, "{}"}}, "holds no quillmoor program"},
      {"program not executable", {{"quillmoor", AE_IFREG, "x", 0644}}, "holds no quillmoor program"},
      {"program is a link", {{"quillmoor-engine", AE_IFREG, "x", 0755}, {"quillmoor", AE_IFLNK, "quillmoor-engine"}},
       "holds no quillmoor program"},
      {"bad entry", {{"quillmoor", AE_IFREG, "x", 0755}, {"../x", AE_IFREG, "x"}}, "\"..\""},
  };
  for (const auto& c : cases) {
    fs::path pkg = dir.path() / "pkg.tar.gz";
    make_package(pkg, c.entries);
    try {
      install_package(pkg, app);
      ADD_FAILURE() << c.name;
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(read_file(app / "quillmoor"), "old");
    // The work folder must be gone as well, so each round starts again from the same two names.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"app", "pkg.tar.gz"})) << c.name;
  }
  EXPECT_THROW(install_package(dir.path() / "pkg.tar.gz", dir.path() / "missing"), UpdateError);
}

// Where the file system cannot exchange two folders: two renames, undone when the second fails.
TEST(UpdateInstall, WithoutAnAtomicExchangeTheOldCopyIsPutBackOnFailure) {
  TempDir dir;
  fs::path app = dir.path() / "app", pkg = dir.path() / "pkg.tar.gz";
  fs::create_directory(app);
  write_file(app / "quillmoor", "old");
  make_package(pkg, release_entries("0.1.1"));
  // EINVAL is one of the three errors that make install_package fall back to two renames.
  auto no_exchange = [](const char*, const char*) {
    errno = EINVAL;
    return -1;
  };
  int moves = 0;
  RenameCalls second_move_fails{no_exchange, [&](const char* a, const char* b) {
                                  if (++moves == 2) {
                                    errno = EIO;
                                    return -1;
                                  }
                                  return ::rename(a, b);
                                }};
  EXPECT_THROW(install_package(pkg, app, second_move_fails), UpdateError);
  // The installed copy goes aside, the new one fails to move in, and the third move puts the old
  // one back.
  EXPECT_EQ(moves, 3);
  EXPECT_EQ(read_file(app / "quillmoor"), "old");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"app", "pkg.tar.gz"}));

  // An empty move stands for the real rename, so this run takes the fallback through to success.
  install_package(pkg, app, {no_exchange, {}});
  EXPECT_EQ(read_file(app / "quillmoor"), "#!/bin/sh\necho quillmoor 0.1.1\n");
  auto names = names_in(dir.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(read_file(dir.path() / names[0] / "quillmoor"), "old");

  // Any other failure of the exchange is the install's failure, and nothing moved.
  RenameCalls exchange_denied{[](const char*, const char*) {
                                errno = EACCES;
                                return -1;
                              },
                              {}};
  try {
    install_package(pkg, app, exchange_denied);
    ADD_FAILURE();
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.os_error(), EACCES);
  }
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

TEST(UpdateInstall, TheProbeCreatesNothingThatStays) {
  TempDir dir;
  EXPECT_EQ(probe_write(dir.path(), 4242), 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A file of that name that is not ours is neither taken for the probe nor removed.
  write_file(dir.path() / ".quillmoor-update-check-4242", "someone's");
  EXPECT_EQ(probe_write(dir.path(), 4242), EEXIST);
  EXPECT_EQ(read_file(dir.path() / ".quillmoor-update-check-4242"), "someone's");
  EXPECT_EQ(probe_write(dir.path() / "missing", 1), ENOENT);
}

// A read-only file system, made as a tmpfs in a mount namespace of a child process when this
// test may make one.
TEST(UpdateInstall, AReadOnlyPlaceIsReportedByTheProbeAndTheInstall) {
  TempDir dir;
  fs::path pkg = dir.path() / "pkg.tar.gz";
  make_package(pkg, release_entries("0.1.1"));
  fs::path mnt = dir.path() / "mnt";
  fs::create_directory(mnt);
  // The mounts are made in a child with its own private mount namespace, so they do not show up
  // outside it. The child leaves through _exit, which runs no destructors, so it does not tear
  // down the TempDir it shares with the parent.
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
      ::_exit(77);
    // The program has to be written while the tmpfs is still writable, before the remount below.
    fs::create_directory(mnt / "app");
    write_file(mnt / "app" / "quillmoor", "old");
    if (::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(77);
    if (probe_write(mnt, ::getpid()) != EROFS) ::_exit(1);
    try {
      install_package(pkg, mnt / "app");
      ::_exit(2);
    } catch (const UpdateError& e) {
      ::_exit(e.os_error() == EROFS && read_file(mnt / "app" / "quillmoor") == "old" ? 0 : 3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 77 means the setup failed. Of the other codes, 1 is a wrong answer from the probe, 2 an
  // install that succeeded, and 3 a wrong error number or a changed program.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdateInstall, TheNewProgramStartsOnlyAfterTheOldOneHasEnded) {
  TempDir dir;
  fs::path log = dir.path() / "log", fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path program = dir.path() / "quillmoor";
  write_file(program, "#!/bin/sh\n{ cat '" + log.string() + "'; echo started; } > '" + fifo.string() + "'\n");
  fs::permissions(program, fs::perms(0755));
  pid_t old = ::fork();
  if (old == 0) {
    start_after_exit(program);
    // The old program's last act: whatever it writes comes before the new one's line.
    write_file(log, "old ended\n");
    ::_exit(0);
  }
  int status = 0;
  // This reaps only the old program. The new one is a detached grandchild that the test cannot
  // wait for with waitpid, so it waits on the fifo instead.
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  // Blocks until the new program writes what it found when it started.
  EXPECT_EQ(read_file(fifo), "old ended\nstarted\n");
}

}  // namespace
}  // namespace qm::desktop
