// The live bot's process killed with SIGKILL at random moments while it trades on the test
// exchange, sometimes while the exchange holds back the answer to an order it has placed,
// with orders filling and stops triggering while it is down. After every restart the
// exchange and the books agree: no resting order of the bot that it does not track, every
// fill booked once, and no sale of coins the bot does not hold. Also two live bots on one
// exchange key: both say that another bot trades the key; a bot's own restart after a kill
// does not.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/temp_dir.h"
#include "common/text/number_text.h"
#include "engine/service/live/live_broker.h"
#include "engine/service/store/state_store.h"
#include "engine/tools/crash_runner/live_crash.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "tests/support/drill_child.h"

namespace qm {
namespace {

using testing::Child;

const std::string KEY = "QMDRILLKEY0123456789";
const std::string SECRET = "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";

double number(const Json& v) { return v.is_string() ? text::parse_double(v.get<std::string>()).value() : v.get<double>(); }

struct Figures {
  int orders = 0, fills = 0;
};

// Compares the exchange with the state file's books; an empty text when they agree.
std::string disagreement(const test_exchange::TestExchange& ex, const std::filesystem::path& file, Figures& figures) {
  StateStore store(file);
  const std::optional<Json> snap = store.load();
  if (!snap) return "no snapshot";
  if (store.open_intent_count() != 0) return "intents left open after a settled restart";
  const Json& broker = (*snap)["broker"];
  std::set<std::string> tracked;
  for (auto it = broker["tracked"].begin(); it != broker["tracked"].end(); ++it) tracked.insert(it.key());

  // Coins and dollars as the exchange moved them for the bot's orders.
  std::map<std::string, double> net;
  std::map<std::string, int> sells;
  double cash = crash::LIVE_BUDGET;
  figures = {};
  for (const auto& id : ex.order_ids()) {
    const Json o = ex.order(id);
    if (o["userref"] != USERREF_LIVE) continue;
    ++figures.orders;
    const bool buy = o["descr"]["type"] == "buy";
    const std::string pair = o["descr"]["pair"].get<std::string>();
    const double vol = number(o["vol_exec"]), cost = number(o["cost"]), fee = number(o["fee"]);
    if (vol > 0) ++figures.fills;
    net[pair] += buy ? vol : -vol;
    if (!buy && vol > 0) ++sells[pair];
    cash += buy ? -cost - fee : cost - fee;
    if ((o["status"] == "open" || o["status"] == "pending") && !tracked.count(id))
      return "untracked resting order " + id + " " + o["descr"]["order"].get<std::string>();
  }
  std::map<std::string, double> held;
  for (const Json& p : (*snap)["engine"]["positions"]) held[kraken::exchange_pair(p["pair"].get<std::string>()).data()] += p["qty"].get<double>();
  for (const auto& [pair, q] : net) {
    if (q < -1e-9) return "sold " + text::repr(-q) + " " + pair + " the bot never bought";
    // A sell is rounded down to whole lots (1e-8), and the books close the position whole:
    // at most one lot of dust per sell stays on the exchange.
    if (std::fabs(q - held[pair]) > 1e-8 * sells[pair] + 1e-9)
      return pair + ": the exchange leaves " + text::repr(q) + ", the books hold " + text::repr(held[pair]);
  }
  if (std::fabs(cash - broker["cash"].get<double>()) > 1e-4)
    return "the exchange leaves $" + text::repr(cash) + ", the ledger holds $" + text::repr(broker["cash"].get<double>());
  for (const auto& line : store.events(1'000'000))
    if (line.find("NEEDS ATTENTION") != std::string::npos) return line;
  return "";
}

TEST(LiveCrashDrill, AKilledLiveBotNeverDuplicatesAnOrderNorMissesAFill) {
  LogCapture quiet;
  qm::testing::TempDir dir;
  crash::fill_live_store(dir.path());
  test_exchange::TestExchange exchange;
  test_exchange::TestExchangeServer server(exchange);
  exchange.add_key({KEY, SECRET});
  exchange.set_balance("main", "ZUSD", 1e6);
  auto prices = [&](double move) {
    for (size_t k = 0; k < std::size(crash::PAIRS); ++k) exchange.set_price(crash::PAIRS[k], crash::LIVE_PRICES[k] * move);
  };
  prices(1.0);
  const std::vector<std::string> live = {"--live", server.url(), "--key", KEY, "--secret", SECRET,
                                         "--data-dir", dir.path().string(), "--step-max", "4"};
  auto args = [&](std::vector<std::string> more) {
    more.insert(more.begin(), live.begin(), live.end());
    return more;
  };
  const std::filesystem::path file = dir.path() / "state_live.db";

  std::mt19937_64 rng(20261218);
  int kills = 0, held_kills = 0, finished = 0;
  Figures figures;
  // Only a backstop for a machine that hangs: the rounds, not the clock, make the drill, so a
  // slow (sanitized, loaded) run still reaches the counts below.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
  for (uint64_t round = 1; round <= 90 && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child(args({"--seed", std::to_string(round)}));
    int status;
    if (round % 3 == 0) {
      // Certain: the exchange places the bot's next order and holds its answer; the bot
      // dies waiting for it, before any save could record the order.
      test_exchange::Fault hold;
      hold.path = "/0/private/AddOrder";
      hold.processed = true;
      hold.hold_s = 5;
      const int before = server.held();
      server.add_fault(hold);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (server.held() == before && !child.ended() && std::chrono::steady_clock::now() < give_up)
        child.next_report(2);
      const bool waiting = server.held() > before;
      status = waiting ? child.kill_now() : child.wait_end();
      server.clear_faults();
      if (waiting) {
        ++held_kills;
        // Killed between the send and its save: the order is known only to its intent.
        ASSERT_GE(StateStore(file).open_intent_count(), 1);
      }
    } else {
      const int passes = static_cast<int>(rng() % 5);
      status = child.kill_after(passes, static_cast<unsigned>(rng() % 4000));
    }
    if (WIFSIGNALED(status)) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ++finished;
    }
    // Down: stops trigger and fill (or a target is passed), then the market comes back.
    const int move = static_cast<int>(rng() % 3);
    prices(move == 0 ? 0.95 : move == 1 ? 1.05 : 1.0);
    prices(1.0);

    if (!std::filesystem::exists(file)) continue;
    Child settle(args({"--settle"}));
    ASSERT_EQ(settle.wait_end(), 0);
    const std::string gap = disagreement(exchange, file, figures);
    ASSERT_EQ(gap, "");
    if (finished) break;
  }
  std::printf("live crash drill: %d kills (%d while an order's answer was held), %d orders, %d fills\n", kills,
              held_kills, figures.orders, figures.fills);
  RecordProperty("kills", kills);
  EXPECT_GE(kills, 30);
  EXPECT_GE(held_kills, 10);
  EXPECT_GE(figures.fills, 50);
}

// Two live bots on one exchange key. The first is killed while the exchange holds the
// answer to its cancel of a stop: its restart finds that stop cancelled by itself and says
// nothing of another bot. Then a second bot starts on the key and cancels the first one's
// resting stops; both bots' events name the likely cause.
TEST(LiveCrashDrill, ASecondBotOnTheSameKeyIsNamedInBothBotsEventsButABotsOwnRestartIsNot) {
  const std::string attention = "NEEDS ATTENTION: another bot may be trading this Kraken key";
  LogCapture quiet;
  qm::testing::TempDir first_dir, second_dir;
  crash::fill_live_store(first_dir.path());
  crash::fill_live_store(second_dir.path());
  test_exchange::TestExchange exchange;
  test_exchange::TestExchangeServer server(exchange);
  exchange.add_key({KEY, SECRET});
  exchange.set_balance("main", "ZUSD", 1e6);
  for (size_t k = 0; k < std::size(crash::PAIRS); ++k) exchange.set_price(crash::PAIRS[k], crash::LIVE_PRICES[k]);
  auto args = [&](const qm::testing::TempDir& dir, const std::string& more) {
    return std::vector<std::string>{"--live", server.url(), "--key", KEY, "--secret", SECRET,
                                    "--data-dir", dir.path().string(), "--step-max", "4", more};
  };
  // The lines a run of the bot on dir added to its events.
  auto run = [&](const qm::testing::TempDir& dir, const std::string& how) {
    const std::filesystem::path file = dir.path() / "state_live.db";
    const size_t before = std::filesystem::exists(file) ? StateStore(file).events(1'000'000).size() : 0;
    Child child(args(dir, how));
    EXPECT_EQ(child.wait_end(), 0);
    std::vector<std::string> lines = StateStore(file).events(1'000'000);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    return lines;
  };
  auto open_stops = [&] {
    std::vector<std::string> ids;
    for (const auto& id : exchange.order_ids()) {
      const Json o = exchange.order(id);
      if (o["status"] == "open" && o["descr"]["ordertype"] == "stop-loss") ids.push_back(id);
    }
    return ids;
  };
  using ::testing::Contains;
  using ::testing::HasSubstr;
  using ::testing::Not;

  test_exchange::Fault hold;
  hold.path = "/0/private/CancelOrder";
  hold.processed = true;
  hold.hold_s = 5;
  server.add_fault(hold);
  {
    Child first(args(first_dir, "--seed=1"));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.held() == 0 && !first.ended() && std::chrono::steady_clock::now() < give_up) first.next_report(2);
    ASSERT_EQ(server.held(), 1);
    first.kill_now();
  }
  server.clear_faults();
  std::string cancelled;
  for (const auto& r : server.requests())
    if (r.path == "/0/private/CancelOrder") cancelled = r.body.substr(r.body.find("txid=") + 5);
  cancelled = cancelled.substr(0, cancelled.find('&'));
  ASSERT_EQ(exchange.order(cancelled)["descr"]["ordertype"], "stop-loss");
  ASSERT_EQ(exchange.order(cancelled)["status"], "canceled");

  const auto restarted = run(first_dir, "--settle");
  EXPECT_THAT(restarted, Contains(HasSubstr("was cancelled by the bot before its restart")));
  EXPECT_THAT(restarted, Not(Contains(HasSubstr("NEEDS ATTENTION"))));
  EXPECT_THAT(restarted, Not(Contains(HasSubstr("cancelled outside the bot"))));
  Figures figures;
  EXPECT_EQ(disagreement(exchange, first_dir.path() / "state_live.db", figures), "");

  const std::vector<std::string> first_stops = open_stops();
  ASSERT_FALSE(first_stops.empty());
  const auto second = run(second_dir, "--settle");
  for (const auto& id : first_stops) {
    EXPECT_EQ(exchange.order(id)["status"], "canceled");
    EXPECT_THAT(second, Contains(HasSubstr("cancelled untracked Quillmoor order " + id)));
  }
  EXPECT_THAT(second, Contains(HasSubstr(attention)));

  const auto first_again = run(first_dir, "--settle");
  EXPECT_THAT(first_again, Contains(HasSubstr("cancelled outside the bot")));
  EXPECT_THAT(first_again, Contains(HasSubstr(attention)));
  EXPECT_THAT(first_again, Contains(HasSubstr("SENT stop-loss")));  // put back
}

}  // namespace
}  // namespace qm

