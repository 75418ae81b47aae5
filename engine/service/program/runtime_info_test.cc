// Port choice, the runtime file and the supervisor watch.
#include "engine/service/program/runtime_info.h"
#include "common/user_files/runtime_file.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/testing/temp_dir.h"
#include "engine/service/program/supervisor.h"

namespace qm {
namespace {

// A socket listening on a free port of 127.0.0.1 while it lives.
class Listener {
 public:
  // With port 0 the system picks a free port at bind, and getsockname reads the chosen number back
  // into port_.
  explicit Listener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Both calls must succeed for ok_; the listen matters because address reuse would let a probe
    // share a port that is merely bound.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  bool ok() const { return ok_; }

 private:
  int fd_;
  int port_;
  bool ok_;
};

TEST(SelectPort, KeepsAFreePortAndMovesOffATakenOne) {
  EXPECT_EQ(select_port("127.0.0.1", 0), 0);
  // The listener is closed at the end of the block, which leaves a port number that was bindable a
  // moment ago. It never accepted a connection, so no closing wait lingers on it.
  int free_port;
  {
    Listener probe;
    free_port = probe.port();
  }
  EXPECT_TRUE(_port_is_free("127.0.0.1", free_port));
  EXPECT_EQ(select_port("127.0.0.1", free_port), free_port);

  Listener taken;
  EXPECT_FALSE(_port_is_free("127.0.0.1", taken.port()));
  EXPECT_FALSE(_port_is_free("0.0.0.0", taken.port()));
  LogCapture log;
  int chosen = select_port("127.0.0.1", taken.port());
  EXPECT_GT(chosen, taken.port());
  EXPECT_LE(chosen, taken.port() + 20);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0], "port " + std::to_string(taken.port()) + " is in use — using " +
                                   std::to_string(chosen) + " instead");
  try {
    select_port("127.0.0.1", taken.port(), 20, true);
    FAIL();
  } catch (const PortInUse& e) {
    EXPECT_EQ(std::string(e.what()),
              "port " + std::to_string(taken.port()) + " is already in use — is another copy of this bot running?");
  }
  EXPECT_EQ(select_port("127.0.0.1", taken.port(), 0), taken.port());  // nothing else to try
  // The .invalid ending is reserved and does not resolve, so the probe fails at the address
  // lookup, before any socket is opened.
  EXPECT_FALSE(_port_is_free("no-such-host.invalid", 8000));
}

TEST(RuntimeInfo, TheFileHoldsExactlyTheseMembers) {
  testing::TempDir dir;
  auto path = write_runtime_info(dir.path(), "paper", "127.0.0.1", 43210, "/home/u/.quillmoor/api_token");
  EXPECT_EQ(path, dir.path() / "runtime_paper.json");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "runtime_paper.json.tmp"));
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  Json j = Json::parse(text.str());
  // The whole text is compared, so the order of members, the two-space indent and the absence of a
  // final newline count too. started_ts is read back from the file because its value cannot be
  // known beforehand.
  std::string expected = "{\n  \"port\": 43210,\n  \"host\": \"127.0.0.1\",\n  \"pid\": " + std::to_string(::getpid()) +
                         ",\n  \"mode\": \"paper\",\n  \"app\": \"Quillmoor\",\n  \"started_ts\": " +
                         text::dump(j["started_ts"]) + ",\n  \"token_file\": \"/home/u/.quillmoor/api_token\"\n}";
  EXPECT_EQ(text.str(), expected);
  EXPECT_TRUE(j["started_ts"].is_number_float());
}

TEST(Supervisor, OnlyAProcessKnownToBeGoneIsDead) {
  EXPECT_TRUE(_pid_alive(::getpid()));
  EXPECT_FALSE(_pid_alive(0));
  EXPECT_FALSE(_pid_alive(-5));
  EXPECT_TRUE(_pid_alive(1));                  // not ours to signal: in doubt, alive
  // 2^40 does not fit a 32-bit pid_t; cut down to 32 bits it would become 0, which has to answer
  // false.
  EXPECT_TRUE(_pid_alive(int64_t{1} << 40));   // no such id on this system: in doubt
  // The child leaves through _exit so that it runs none of the parent's exit handlers. Without the
  // waitpid it would remain a zombie, whose id still exists, and the check below could not expect
  // it to be dead.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(_pid_alive(child));
}

TEST(Supervisor, TheWatchSetsTheEventWhenTheAppIsGone) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  LogCapture log;
  ShutdownEvent gone;
  {
    // The 3600 interval is far longer than the wait on the next line, so the event comes in time
    // only if the watch checks before its first pause.
    SupervisorWatch watch(child, gone, 3600);
    EXPECT_TRUE(gone.wait_for(5));  // the first check comes at once
  }
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0],
            "the app that started this bot (pid " + std::to_string(child) + ") is gone — saving and shutting down");

  // This process is alive, so the watch is still in its long pause when the block ends; its
  // destructor has to cut that pause short, or the test would hang here.
  ShutdownEvent alive;
  { SupervisorWatch watch(::getpid(), alive, 3600); }  // ends with the watch, logs nothing
  // Still the one message from the first watch, since the same capture is running.
  EXPECT_EQ(log.messages().size(), 1u);
}

}  // namespace
}  // namespace qm
