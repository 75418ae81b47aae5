#include "common/stop_signal.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.h"

namespace qm {
namespace {

// A sleep on the machine's clock ends as soon as another thread sets the signal, and one
// asked for after that does not wait at all; a fake clock never waits but still answers.
TEST(StopSignal, EndsAWaitOnTheMachinesClockAtOnce) {
  StopSignal stop;
  EXPECT_FALSE(stop.wait_for(0));
  bool slept_whole = true;
  const auto begin = std::chrono::steady_clock::now();
  std::thread sleeper([&] { slept_whole = SystemClock::instance().sleep_unless(60, stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request();
  sleeper.join();
  EXPECT_FALSE(slept_whole);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 30.0);
  EXPECT_TRUE(stop.requested());
  EXPECT_TRUE(stop.wait_for(60));
  EXPECT_FALSE(SystemClock::instance().sleep_unless(60, stop));

  FakeClock fake;
  StopSignal idle;
  EXPECT_TRUE(fake.sleep_unless(5, idle));
  EXPECT_EQ(fake.slept(), 5.0);
  EXPECT_FALSE(fake.sleep_unless(5, stop));
  EXPECT_EQ(fake.slept(), 5.0);
}

}  // namespace
}  // namespace qm
