#include "desktop/remote/child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"

namespace qm::desktop {
namespace {

TEST(RunChild, CapturesBothStreamsAndTheStatus) {
  // More than a pipe holds on each stream, so a reader that drains one at a time would hang.
  auto r = run_child({"sh", {"-c", "head -c 200000 /dev/zero; head -c 150000 /dev/zero >&2; exit 3"}},
                     Stream::null_device(), Stream::captured(), Stream::captured());
  EXPECT_FALSE(r.start_error);
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out.size(), 200000u);
  EXPECT_EQ(r.err.size(), 150000u);
  EXPECT_FALSE(r.ok());
}

TEST(RunChild, StreamsFromAndToFiles) {
  qm::testing::TempDir t;
  std::ofstream(t.path() / "in") << "hello";
  int in = ::open((t.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int log = ::open((t.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_t seen = 0;
  auto r = run_child({"sh", {"-c", "cat; echo; echo to-err >&2; ls /proc/self/fd | wc -l >&2"}}, Stream::to_fd(in),
                     Stream::to_fd(log), Stream::to_fd(log), [&](pid_t pid) { seen = pid; });
  ::close(in);
  ::close(log);
  EXPECT_TRUE(r.ok());
  EXPECT_GT(seen, 0);
  std::ifstream f(t.path() / "log");
  std::string text(std::istreambuf_iterator<char>(f), {});
  // 0, 1, 2 and the one that ls opens: nothing of this process leaks into the child.
  EXPECT_EQ(text, "hello\nto-err\n4\n");
}

TEST(RunChild, ProgramNotFoundIsAStartError) {
  auto r = run_child({"quillmoor-no-such-program", {}}, Stream::null_device(), Stream::captured(), Stream::captured());
  ASSERT_TRUE(r.start_error);
  EXPECT_EQ(*r.start_error, "No such file or directory");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace qm::desktop
