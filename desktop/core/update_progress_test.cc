/*
 * Drives a ProgressReporter through a sink that records each payload, then checks the rounding by
 * itself through progress_percent. The helper ends each run with done(), so the expected lists
 * close with 100 whatever the chunks added up to.
 */
#include "desktop/core/update_progress.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qm::desktop {
namespace {

std::vector<Json> feed(std::optional<uint64_t> announced, const std::vector<uint64_t>& chunks) {
  std::vector<Json> sent;
  ProgressReporter r([&](const Json& p) { sent.push_back(p); }, announced);
  for (uint64_t c : chunks) r.chunk(c);
  r.done();
  return sent;
}

TEST(UpdateProgress, SendsThePercentagePerChunkThen100) {
  EXPECT_EQ(feed(1000, {300, 300, 400}), (std::vector<Json>{30, 60, 100, 100}));
  EXPECT_EQ(feed(std::nullopt, {10, 20}), (std::vector<Json>{nullptr, nullptr, 100}));
  EXPECT_EQ(feed(0, {5}), (std::vector<Json>{0, 100}));
  // More than announced is not capped.
  EXPECT_EQ(feed(1000, {1100}), (std::vector<Json>{110, 100}));
}

// 5 of 1000 is 0.5 and becomes 1, while 4 of 1000 is 0.4 and becomes 0. The UINT64_MAX pair fails
// if received × 100 is computed in 64 bits, where it wraps.
TEST(UpdateProgress, RoundsHalvesAwayFromZero) {
  struct Case {
    uint64_t received, announced;
    int64_t percent;
  } cases[] = {{5, 1000, 1},  {15, 1000, 2}, {25, 1000, 3}, {4, 1000, 0},  {1, 3, 33},
               {2, 3, 67},    {1, 8, 13},    {0, 7, 0},     {UINT64_MAX, UINT64_MAX, 100}};
  for (const auto& c : cases) EXPECT_EQ(progress_percent(c.received, c.announced), c.percent) << c.received;
}

TEST(UpdateProgress, APageThatCannotBeToldDoesNotStopTheDownload) {
  ProgressReporter r([](const Json&) { throw std::runtime_error("window gone"); }, 10);
  EXPECT_NO_THROW(r.chunk(5));
  EXPECT_NO_THROW(r.done());
  // The chunk still counts although its send threw.
  EXPECT_EQ(r.received(), 5u);
}

}  // namespace
}  // namespace qm::desktop
