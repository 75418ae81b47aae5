// The data folder's lock: one holder at a time, released with its holder, never inherited.
#include "desktop/gtk/instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace qm::desktop {
namespace {

TEST(InstanceLock, OneHolderPerFileUntilItGoes) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "instance_lock_test";
  std::filesystem::create_directories(dir);
  auto file = dir / "desktop.lock";
  std::string why;
  {
    auto first = InstanceLock::acquire(file, why);
    ASSERT_TRUE(first) << why;
    EXPECT_TRUE(::fcntl(first->fd(), F_GETFD) & FD_CLOEXEC);
    // A second open of the file is a second holder, as another process would be.
    EXPECT_FALSE(InstanceLock::acquire(file, why));
    EXPECT_EQ(why, "Quillmoor is already running for the data folder " + dir.string());
    InstanceLock moved = std::move(*first);
    EXPECT_FALSE(InstanceLock::acquire(file, why));
  }
  EXPECT_TRUE(InstanceLock::acquire(file, why));
  EXPECT_FALSE(InstanceLock::acquire(dir / "missing" / "desktop.lock", why));
  EXPECT_NE(why.find("cannot open the lock file"), std::string::npos);
}

}  // namespace
}  // namespace qm::desktop
