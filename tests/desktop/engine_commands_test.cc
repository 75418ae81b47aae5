// start_engine, stop_engine and get_endpoints driven through the command handler with the
// real engine program against the test exchange.
#include <gtest/gtest.h>

#include "tests/desktop/desktop_rig.h"

namespace qm::desktop::testing {
namespace {

using EngineCommands = DesktopRig;

TEST_F(EngineCommands, StartsOnePaperEngineForEveryPaperWord) {
  auto first = run("start_engine", {{"mode", "sim"}});
  ASSERT_TRUE(first.ok) << first.error << "\n" << read_text(console_log_file(data_, EngineMode::paper));
  ASSERT_TRUE(first.value.is_number_unsigned());
  const pid_t pid = slot_pid(EngineMode::paper);
  EXPECT_EQ(read_runtime_port(data_, EngineMode::paper), first.value.get<uint16_t>());
  // The same engine answers for the other paper words, with no second launch.
  for (const char* word : {"paper", "simulation"}) {
    auto again = run("start_engine", {{"mode", word}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value, first.value);
    EXPECT_EQ(slot_pid(EngineMode::paper), pid);
  }
  EXPECT_EQ(find_engine_pids(data_, std::nullopt), std::vector<pid_t>{pid});
  for (const char* word : {"Sim", "PAPER", " live", "demo"})
    EXPECT_EQ(run("start_engine", {{"mode", word}}).error, "unknown mode") << word;

  auto ends = run("get_endpoints");
  ASSERT_TRUE(ends.ok);
  const std::string port = std::to_string(first.value.get<int>());
  EXPECT_EQ(ends.value.dump(),
            R"({"token":")" + token() + R"(","sim":{"running":true,"port":)" + port + R"(,"url":"http://127.0.0.1:)" + port +
                R"("},"live":{"running":false,"port":null,"url":null},"data_dir":")" + data_.string() +
                R"(","credentials":false,"server":null})");

  // Stopping waits for the engine's orderly end and leaves nothing behind.
  auto stop = run("stop_engine", {{"mode", "paper"}});
  ASSERT_TRUE(stop.ok) << stop.error;
  EXPECT_EQ(stop.value, nullptr);
  EXPECT_EQ(slot_pid(EngineMode::paper), -1);
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(fs::exists(runtime_file(data_, EngineMode::paper)));
  EXPECT_TRUE(run("stop_engine", {{"mode", "live"}}).ok);  // nothing ran: still null
}

}  // namespace
}  // namespace qm::desktop::testing
