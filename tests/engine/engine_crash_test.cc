// The engine program killed with SIGKILL at random moments while settings changes, pauses,
// resumes, resets and (live) budget changes arrive over HTTP, started each time as the
// desktop program starts it. After every kill the state file must pass SQLite's integrity
// check, the engine must answer /status again, and its state must be the last one it
// committed: the last acknowledged change, or the change under way when it was killed
// (after a kill inside a reset, also a fresh run).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/clock.h"
#include "common/sqlite.h"
#include "engine/core/synthetic.h"
#include "common/testing/temp_dir.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "tests/support/engine_process.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;

// What a kill must not lose: the bot's pause, one setting and its starting money.
struct BotState {
  bool paused = false;
  int64_t max_positions = 0;
  double start = 0;
  auto operator<=>(const BotState&) const = default;
};

std::ostream& operator<<(std::ostream& os, const BotState& s) {
  return os << "{paused " << s.paused << ", max_positions " << s.max_positions << ", start " << s.start << "}";
}

struct Command {
  std::string method, path, body;
  // The state after the command, from the state before it.
  std::function<BotState(BotState)> apply;
  bool reset = false;
};

class CrashDrill {
 public:
  CrashDrill(std::string mode, uint64_t seed) : mode_(std::move(mode)), rng_(seed) {
    exchange_.add_key({KEY, SECRET});
    exchange_.set_balance("main", "ZUSD", 100000);
    FakeClock now(SystemClock().now());
    const char* pairs[] = {"BTC/USD", "ETH/USD"};
    double prices[] = {60000, 3000};
    for (int i = 0; i < 2; ++i) {
      SyntheticOptions o;
      o.tf_min = 240;
      o.n = 300;
      o.seed = 11 + i;
      o.start_price = prices[i];
      Candles cs = synthetic(now, o);
      exchange_.set_price(pairs[i], cs.back().c);
      exchange_.set_candles(pairs[i], 240, cs);
    }
  }

  const std::string& mode() const { return mode_; }
  fs::path state_file() const { return data_ / ("state_" + mode_ + ".db"); }

  // The engine as the desktop program starts it, against the test exchange.
  std::unique_ptr<EngineProcess> launch() {
    std::vector<std::string> args = {"--mode",     mode_,          "--port",          "0",
                                     "--data-dir", data_.string(), "--log-file",      (data_ / ("quillmoor_" + mode_ + ".log")).string(),
                                     "--stay-up",  "--if-new-preset", "trend_rider", "--supervisor-pid",
                                     std::to_string(::getpid())};
    EngineProcess::Env env = {{"QUILLMOOR_KRAKEN_URL", server_.url()}};
    if (mode_ == "live") {
      args.push_back("--confirm-live");
      env.push_back({"KRAKEN_API_KEY", KEY});
      env.push_back({"KRAKEN_API_SECRET", SECRET});
    }
    fs::remove(data_ / ("runtime_" + mode_ + ".json"));
    return std::make_unique<EngineProcess>(dir_.path() / "home", data_, args, env);
  }

  static BotState state_of(const Json& status) {
    BotState s;
    s.paused = status.value("paused", false);
    s.max_positions = status.value("max_positions", Json(0)).get<int64_t>();
    s.start = status.value("start", 0.0);
    return s;
  }

  Command random_command() {
    std::uniform_int_distribution<int> pick(0, 3);
    switch (pick(rng_)) {
      case 0:
        return {"POST", "/pause", "", [](BotState s) { s.paused = true; return s; }};
      case 1:
        return {"POST", "/resume", "", [](BotState s) { s.paused = false; return s; }};
      case 2: {
        int64_t n = std::uniform_int_distribution<int64_t>(1, 6)(rng_);
        return {"PATCH", "/config", R"({"max_positions": )" + std::to_string(n) + "}",
                [n](BotState s) { s.max_positions = n; return s; }};
      }
      default: {
        static const double amounts[] = {100, 150, 250, 400, 900, 1500};
        double x = amounts[std::uniform_int_distribution<int>(0, 5)(rng_)];
        std::string key = mode_ == "live" ? "live_budget_usd" : "sim_start_balance";
        std::string body = "{\"" + key + "\": " + std::to_string(static_cast<int>(x)) + "}";
        if (mode_ == "live")
          return {"PATCH", "/config", body, [x](BotState s) { s.start = x; return s; }};
        return {"POST", "/reset", body, [x](BotState s) {
                  s.start = x;
                  s.paused = false;
                  return s;
                },
                true};
      }
    }
  }

  std::mt19937_64& rng() { return rng_; }

  static inline const std::string KEY = "QMCRASHKEY0123456789";
  static inline const std::string SECRET =
      "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";

 private:
  std::string mode_;
  std::mt19937_64 rng_;
  testing::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  test_exchange::TestExchange exchange_;
  test_exchange::TestExchangeServer server_{exchange_};
};

std::string integrity(const fs::path& file) {
  sqlite::Database db(file.string(), sqlite::kReadWrite, 5000);
  auto check = db.prepare("PRAGMA integrity_check");
  std::string out;
  while (check.step()) out += check.column_text(0);
  return out;
}

Json get_status(int port, const std::string& token) {
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30);
  auto r = http.Get("/status", {{"Authorization", "Bearer " + token}});
  if (!r || r->status != 200) return Json();
  return Json::parse(r->body);
}

// Runs `kills` rounds: start, check the state, send random commands, kill at a random moment.
void drill(CrashDrill& d, int kills, const BotState& fresh, const std::optional<Command>& first) {
  std::set<BotState> allowed;  // empty: the first start
  bool commands_answered = false;
  for (int round = 0; round <= kills; ++round) {
    auto e = d.launch();
    ASSERT_GT(e->wait_ready(40), 0) << "round " << round << "\n" << e->output();
    const std::string token = e->token();
    Json status = get_status(e->port(), token);
    ASSERT_TRUE(status.is_object()) << "round " << round << ": no /status answer\n" << e->output();
    // A bot that never saved (a live bot waiting for its first budget) shows no settings:
    // it has those of a fresh run.
    BotState now = status.value("ready", false) ? CrashDrill::state_of(status) : fresh;
    if (!allowed.empty()) {
      std::ostringstream committed;
      for (const auto& a : allowed) committed << " " << a;
      EXPECT_TRUE(allowed.count(now)) << "round " << round << ": state " << now << " is not one it committed:"
                                      << committed.str();
    }
    if (round == kills) {
      e->signal(SIGTERM);
      EXPECT_EQ(e->wait_exit(40), 0);
      break;
    }

    // Mostly the kill comes among the commands, after the first pass (whose downloads hold
    // the loop thread); sometimes during that pass, or during the start of a waiting bot.
    bool during_first_pass = std::uniform_int_distribution<int>(0, 3)(d.rng()) == 0;
    std::vector<Command> plan;
    if (first && status.value("waiting", false)) {
      if (during_first_pass) {
        plan.push_back(*first);
      } else {
        httplib::Client http("127.0.0.1", e->port());
        http.set_read_timeout(70);
        auto r = http.Patch(first->path, {{"Authorization", "Bearer " + token}}, first->body, "application/json");
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        now = first->apply(now);
        status = get_status(e->port(), token);
      }
    }
    for (int i = 0; i < 1000 && !during_first_pass && status.value("ticks", 0) < 1 && !status.value("waiting", false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      status = get_status(e->port(), token);
    }

    // Commands, one after another, until the kill.
    std::mutex mu;
    BotState acked = now;
    std::optional<Command> inflight;
    std::atomic<bool> killed{false};
    for (int i = 0; i < 40; ++i) plan.push_back(d.random_command());
    std::thread client([&] {
      httplib::Client http("127.0.0.1", e->port());
      http.set_read_timeout(70);
      httplib::Headers h{{"Authorization", "Bearer " + token}};
      for (const Command& c : plan) {
        {
          std::lock_guard<std::mutex> lock(mu);
          inflight = c;
        }
        httplib::Result r = c.method == "POST" ? http.Post(c.path, h, c.body, "application/json")
                                               : http.Patch(c.path, h, c.body, "application/json");
        if (!r || r->status != 200) {
          if (r && !killed) ADD_FAILURE() << c.method << " " << c.path << " " << c.body << " -> " << r->status << " " << r->body;
          return;  // the command may still have been applied: it stays under way
        }
        std::lock_guard<std::mutex> lock(mu);
        acked = c.apply(acked);
        inflight.reset();
        commands_answered = true;
      }
    });
    int wait_ms = std::uniform_int_distribution<int>(5, during_first_pass ? 1500 : 400)(d.rng());
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    killed = true;
    e->signal(SIGKILL);
    EXPECT_EQ(e->wait_exit(10), 128 + SIGKILL);
    client.join();

    allowed = {acked};
    if (inflight) {
      allowed.insert(inflight->apply(acked));
      if (inflight->reset) allowed.insert(fresh);  // killed between setting the file aside and the fresh save
    }
    if (fs::exists(d.state_file())) {
      EXPECT_EQ(integrity(d.state_file()), "ok") << "round " << round;
    } else {
      EXPECT_TRUE(inflight && inflight->reset) << "round " << round << ": the state file is gone";
    }
  }
  EXPECT_TRUE(commands_answered);
}

TEST(EngineCrash, PaperBotKilledDuringChangesPausesAndResets) {
  CrashDrill d("paper", 20261217);
  drill(d, 15, BotState{false, 3, 1000.0}, std::nullopt);
}

TEST(EngineCrash, LiveBotKilledDuringBudgetChangesAndPauses) {
  CrashDrill d("live", 4851001);
  // A live bot starts without a budget and waits; its first budget starts it.
  Command budget{"PATCH", "/config", R"({"live_budget_usd": 200})", [](BotState s) {
                   s.start = 200;
                   return s;
                 }};
  drill(d, 8, BotState{false, 3, 0.0}, budget);
}

}  // namespace
}  // namespace qm
