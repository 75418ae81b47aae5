// The engine program stopping while the exchange cannot be reached: TERM during a long
// retry back-off of a candle download ends the engine at once, with its final save.
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/testing/temp_dir.h"
#include "engine/service/store/state_store.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "tests/support/engine_process.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;

bool eventually(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(EngineStop, TermDuringALongRetryBackOffEndsAtOnceWithTheFinalSave) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = dir.path() / "data";
  test_exchange::TestExchange exchange;
  test_exchange::TestExchangeServer server{exchange};
  // Every retry of the engine's exchange calls waits 60 seconds first.
  EngineProcess e(home, data,
                  {"--mode", "paper", "--port", "0", "--data-dir", data.string(), "--stay-up", "--if-new-preset",
                   "trend_rider"},
                  {{"QUILLMOOR_KRAKEN_URL", server.url()}, {"QUILLMOOR_KRAKEN_BACKOFF", "60"}});
  ASSERT_GT(e.wait_ready(), 0) << e.output();

  // Once the first pass is done the exchange goes away; the next pass's download meets a
  // refused connection.
  httplib::Client http("127.0.0.1", e.port());
  const httplib::Headers auth = {{"Authorization", "Bearer " + e.token()}};
  ASSERT_TRUE(eventually(
      [&] {
        auto status = http.Get("/status", auth);
        return status && status->status == 200 && Json::parse(status->body)["ticks"].get<int>() >= 1;
      },
      30));
  server.stop();
  auto tick = http.Post("/tick-now", auth, "", "application/json");
  ASSERT_TRUE(tick);
  ASSERT_EQ(tick->status, 200) << tick->body;
  ASSERT_TRUE(eventually([&] { return e.output().find("— retry in 60s") != std::string::npos; }, 30)) << e.output();

  const double asked_at = SystemClock::instance().now();
  const auto begin = std::chrono::steady_clock::now();
  e.signal(SIGTERM);
  const int status = e.wait_exit(50);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(status, 0) << e.output();
  EXPECT_LT(took, 30.0) << e.output();  // the back-off alone would have lasted 60 seconds
  const std::string out = e.output();
  EXPECT_NE(out.find("loop stopped; state saved"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not stop"), std::string::npos) << out;
  // Nothing of the cut download reaches the bot's events.
  StateStore store(state_path(data, Mode::paper));
  std::optional<Json> snap = store.load();
  ASSERT_TRUE(snap);
  EXPECT_GE((*snap)["saved_at"].get<double>(), asked_at);
  for (const std::string& line : store.events(50)) EXPECT_EQ(line.find("candle fetch failed"), std::string::npos) << line;
  std::cout << "TERM to exit: " << took << " s\n";
}

}  // namespace
}  // namespace qm
