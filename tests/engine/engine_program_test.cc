// The engine program end to end: started as the desktop program starts it (port 0, its own
// folders), asked over HTTP, stopped by TERM, POST /shutdown and its supervisor's end, and
// refused at start with the statuses of its command line and start-up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/testing/temp_dir.h"
#include "engine/service/testing/raw_http.h"
#include "engine/tools/test_exchange/exchange.h"
#include "engine/tools/test_exchange/server.h"
#include "tests/support/engine_process.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::EngineProcess;
using testing::read_text;

// start_paper() adds these to each launch. The preset is used only when nothing is saved yet, so a
// later start on the same folder resumes the saved bot with the same arguments.
const std::vector<std::string> DESKTOP_ARGS = {"--stay-up", "--if-new-preset", "trend_rider"};

struct EngineTest : ::testing::Test {
  // Must stay the first member: home and data are initialised from it, and members are built in
  // the order they are declared.
  testing::TempDir dir;
  fs::path home = dir.path() / "home";
  fs::path data = dir.path() / "data";

  // Returns without waiting, so a test can expect readiness, an early exit or a signal during the
  // start. The mode also names the log file, which keeps paper and live logs apart in the data
  // folder.
  std::unique_ptr<EngineProcess> launch(std::vector<std::string> extra, const EngineProcess::Env& env = {},
                                        const std::string& mode = "paper") {
    std::vector<std::string> args = {"--mode", mode, "--port", "0", "--data-dir", data.string(), "--log-file",
                                     (data / ("quillmoor_" + mode + ".log")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<EngineProcess>(home, data, args, env);
  }
  // Launches with the desktop's arguments and waits until the engine is ready. The default
  // --no-fetch leaves out downloads; a caller that passes its own list has to repeat it if it
  // wants the same.
  std::unique_ptr<EngineProcess> start_paper(std::vector<std::string> extra = {"--no-fetch"}) {
    extra.insert(extra.end(), DESKTOP_ARGS.begin(), DESKTOP_ARGS.end());
    auto e = launch(extra);
    // ADD_FAILURE records the problem and carries on, because the ASSERT macros return without a
    // value and cannot be used in a function that returns one.
    if (e->wait_ready() == 0) ADD_FAILURE() << "engine did not start:\n" << e->output();
    return e;
  }
  static httplib::Headers auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
};

TEST_F(EngineTest, ServesOnPortZeroWithItsRuntimeFileRoutesAndErrors) {
  auto e = start_paper();
  const int port = e->port();
  ASSERT_GT(port, 0);

  // The runtime file, byte for byte.
  std::string runtime = read_text(data / "runtime_paper.json");
  Json info = Json::parse(runtime);
  // The start time is the one value the test cannot know, so it is taken from the file and written
  // out again. That checks its place and its number format, while every other field is compared
  // with a value known from elsewhere.
  std::string expected = "{\n  \"port\": " + std::to_string(port) + ",\n  \"host\": \"127.0.0.1\",\n  \"pid\": " +
                         std::to_string(e->pid()) + ",\n  \"mode\": \"paper\",\n  \"app\": \"Quillmoor\",\n  \"started_ts\": " +
                         text::dump(info["started_ts"]) + ",\n  \"token_file\": \"" + (home / "api_token").string() + "\"\n}";
  EXPECT_EQ(runtime, expected);
  EXPECT_EQ(e->token().size(), 24u);
  // The log is read while the engine still runs, so these lines must have reached the file by the
  // time it is ready.
  std::string log = read_text(data / "quillmoor_paper.log");
  EXPECT_NE(log.find("API listening on http://127.0.0.1:" + std::to_string(port) + "  (token from " +
                     (home / "api_token").string() + ", runtime info in " + (data / "runtime_paper.json").string() + ")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("web UI: http://127.0.0.1:" + std::to_string(port) + "/ui/"), std::string::npos);
  EXPECT_NE(log.find("started a new bot from the preset 'trend_rider': "), std::string::npos) << log;

  httplib::Client http("127.0.0.1", port);
  // Public: the route list, the pre-flight and the web pages.
  auto list = http.Get("/");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  Json routes = Json::parse(list->body);
  EXPECT_EQ(routes["mode"], "paper");
  EXPECT_EQ(routes["routes"].size(), 20u);
  auto ui = http.Get("/ui/");
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->status, 200);
  EXPECT_EQ(ui->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(http.Get("/ui/../presets.json")->status, 403);  // beside the web folder, not in it

  // Every guarded route refuses a missing or wrong token.
  const std::vector<std::pair<std::string, std::string>> guarded = {
      {"GET", "/status"},      {"GET", "/config"},        {"PATCH", "/config"},    {"POST", "/config/quick"},
      {"GET", "/presets"},     {"POST", "/presets/trend_rider/apply"},             {"GET", "/positions"},
      {"GET", "/trades"},      {"GET", "/equity"},        {"GET", "/events"},      {"GET", "/candles?pair=BTC/USD"},
      {"POST", "/pause"},      {"POST", "/resume"},       {"POST", "/tick-now"},   {"POST", "/reset"},
      {"POST", "/backtest"},   {"GET", "/credentials"},   {"POST", "/credentials"}, {"DELETE", "/credentials"},
      {"GET", "/logs"},        {"POST", "/shutdown"},
  };
  // Keeps the table from shrinking unnoticed: a route dropped from it would otherwise lose its
  // token check without any failure.
  ASSERT_EQ(guarded.size(), 21u);
  // The empty string stands for no Authorization header at all. The wrong token has 24 characters
  // like the real one, so its length alone does not give it away.
  for (const auto& token : {std::string(), std::string("wrong-token-000000000000")}) {
    httplib::Headers h = token.empty() ? httplib::Headers{} : auth(token);
    for (const auto& [method, path] : guarded) {
      // The body "{}" is valid JSON, so a refusal here comes from the token and not from the body.
      // POST /shutdown is in the table too: if it were accepted, the requests that follow would
      // get no answer.
      httplib::Result r = method == "GET"      ? http.Get(path, h)
                          : method == "POST"   ? http.Post(path, h, "{}", "application/json")
                          : method == "PATCH"  ? http.Patch(path, h, "{}", "application/json")
                                               : http.Delete(path, h);
      ASSERT_TRUE(r) << method << " " << path;
      EXPECT_EQ(r->status, 401) << method << " " << path;
      EXPECT_EQ(r->body, R"({"error":"invalid or missing token"})") << method << " " << path;
      // The header is needed on refusals as well, since a browser page from another origin cannot
      // read an answer that lacks it.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    }
  }

  const std::string token = e->token();
  auto status = http.Get("/status/", auth(token));  // a trailing "/" is the same route
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(Json::parse(status->body)["ready"], true);
  // The error names the path without its query string.
  auto missing = http.Get("/nothing?x=1", auth(token));
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"no route GET /nothing"})");
  auto put = http.Put("/status", auth(token), "", "text/plain");
  EXPECT_EQ(put->status, 501);
  EXPECT_EQ(put->body, R"x({"error":"Unsupported method ('PUT')"})x");
  auto limit = http.Get("/trades?limit=abc", auth(token));
  EXPECT_EQ(limit->status, 400);
  EXPECT_EQ(limit->body, R"({"error":"limit must be a number"})");

  testing::RawHttp raw(port);
  // Only the headers are sent, announcing 1,000,001 bytes and carrying no token. The 413 therefore
  // has to come from the announced length alone, before the token is checked and before any of the
  // body arrives.
  raw.send("POST /config HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n");
  auto big = raw.read();
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"request too large"})");
  // The connection has to be closed after the refusal, as the announced body was not read and
  // later bytes could not be told apart from a new request.
  EXPECT_TRUE(raw.closed());

  e->signal(SIGTERM);
  // TERM is handled as an orderly stop, so the status is 0 and not 128 + SIGTERM.
  EXPECT_EQ(e->wait_exit(40), 0);
  std::string out = e->output();
  EXPECT_NE(out.find("shutting down… (TERM signal)"), std::string::npos) << out;
  EXPECT_NE(out.find("loop stopped; state saved"), std::string::npos) << out;
}

TEST_F(EngineTest, ShutdownRouteStopsWithAFinalSave) {
  auto e = start_paper();
  httplib::Client http("127.0.0.1", e->port());
  auto r = http.Post("/shutdown", auth(e->token()), "", "application/json");
  if (r) {  // the answer may be lost when the server closes first
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true,"shutting_down":true})");
  }
  // The exit status and the output below are the real proof of the stop; they are checked whether
  // or not the answer came through.
  EXPECT_EQ(e->wait_exit(40), 0);
  EXPECT_NE(e->output().find("shutting down… (POST /shutdown)"), std::string::npos) << e->output();
  EXPECT_NE(e->output().find("loop stopped; state saved"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "runtime_paper.json"));  // the engine never deletes it
}

TEST_F(EngineTest, AGoneSupervisorStopsTheEngineWithAFinalSave) {
  // Makes a process id that belonged to a real process and is now free. The waitpid matters: until
  // it is collected, an ended child remains as a zombie and its id still counts as existing.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  // Uses launch() and not start_paper(), which would report a failure if the engine stopped before
  // it was seen to be ready.
  auto e = launch({"--no-fetch", "--stay-up", "--if-new-preset", "trend_rider", "--supervisor-pid", std::to_string(gone)});
  EXPECT_EQ(e->wait_exit(40), 0);
  std::string out = e->output();
  EXPECT_NE(out.find("watching the app (pid " + std::to_string(gone) + ") — this bot stops if it goes away"),
            std::string::npos) << out;
  EXPECT_NE(out.find("the app that started this bot (pid " + std::to_string(gone) + ") is gone — saving and shutting down"),
            std::string::npos) << out;
  EXPECT_NE(out.find("shutting down… (the app that started this bot is gone)"), std::string::npos) << out;
  EXPECT_NE(out.find("loop stopped; state saved"), std::string::npos) << out;
}

TEST_F(EngineTest, ARequestStillRunningAtShutdownDoesNotHoldTheProcess) {
  auto e = start_paper();
  // A client that trickles its body keeps one request thread reading it.
  testing::RawHttp slow(e->port());
  // Announces 100 bytes and sends one. The thread below adds a space every half second, so the
  // body would need about 50 seconds to complete, far longer than the 20 seconds allowed for the
  // exit.
  slow.send("POST /config/quick HTTP/1.1\r\nAuthorization: Bearer " + e->token() + "\r\nContent-Length: 100\r\n\r\n{");
  std::atomic<bool> stop{false};
  // Ends when the test sets stop or when a send fails, which happens once the engine has closed
  // the connection.
  std::thread trickle([&] {
    while (!stop && slow.send(" ")) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  // Gives the engine time to take up the request, so that it is already running when TERM arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto begin = std::chrono::steady_clock::now();
  e->signal(SIGTERM);
  int status = e->wait_exit(20);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  stop = true;
  // The thread uses locals of this test by reference and must be joined before they go. Destroying
  // a thread that was not joined would end the whole test program, so no ASSERT may return between
  // its start and this line.
  trickle.join();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 10.0);
  std::string out = e->output();
  EXPECT_NE(out.find("loop stopped; state saved"), std::string::npos) << out;
  EXPECT_NE(out.find("requests still running at shutdown are abandoned"), std::string::npos) << out;
}

TEST_F(EngineTest, AnAddressBeyondLoopbackIsWarnedAbout) {
  auto e = launch({"--host", "0.0.0.0", "--no-fetch", "--stay-up", "--if-new-preset", "trend_rider"});
  ASSERT_GT(e->wait_ready(), 0) << e->output();
  e->signal(SIGTERM);
  EXPECT_EQ(e->wait_exit(40), 0);
  EXPECT_NE(e->output().find("listening on 0.0.0.0 without TLS: the token travels in clear text"), std::string::npos)
      << e->output();
  EXPECT_EQ(Json::parse(read_text(data / "runtime_paper.json"))["host"], "0.0.0.0");
}

TEST_F(EngineTest, ExitStatusesOfRefusedStarts) {
  // A port that another process listens on.
  httplib::Server other;
  // The system picks a free port, and the server object holds it until the test ends, so the
  // --strict-port case meets a port that is really taken.
  int taken = other.bind_to_any_port("127.0.0.1");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"--mode", "sim"}, 2, "quillmoor-engine: --mode: 'sim' is not one of paper, live\n"},
      {{"--port", "eighty"}, 2, "quillmoor-engine: --port: 'eighty' is not a whole number from 0 to 65535\n"},
      {{"--frobnicate"}, 2, "quillmoor-engine: unknown option or argument --frobnicate\n"},
      {{"--no-fetch", "--stay-up", "--pairs", "BTC/USD, ETH/USD,BTC/USD"}, 1,
       "bad config: pairs lists BTC/USD more than once\n"},
      {{"--no-fetch", "--stay-up", "--set", "pairs=[\"SOL/USD\",\"SOL/USD\"]"}, 1,
       "bad config: pairs lists SOL/USD more than once\n"},
      {{"--no-fetch"}, 1, "no saved paper settings yet — start with --preset NAME"},
      {{"--no-fetch", "--if-new-preset", "no_such_preset"}, 1, "unknown preset 'no_such_preset'"},
      {{"--no-fetch", "--stay-up", "--set", "max_positions=-4"}, 1, "bad config: "},
      {{"--no-fetch", "--stay-up", "--if-new-preset", "trend_rider", "--strict-port", "--port", std::to_string(taken)},
       1, "port " + std::to_string(taken) + " is already in use — is another copy of this bot running?"},
      {{"--mode", "live", "--no-fetch", "--if-new-preset", "trend_rider"}, 1, "--confirm-live"},
      {{"--mode", "live", "--confirm-live", "--no-fetch", "--if-new-preset", "trend_rider"}, 1,
       "no API key: set KRAKEN_API_KEY / KRAKEN_API_SECRET or save one through the app"},
  };
  for (const auto& c : cases) {
    // Built here and not with launch(), whose own --mode and --port would stand beside those of
    // the cases. All cases share one data folder, so the ones that expect no saved settings also
    // show that the refused starts before them saved nothing.
    std::vector<std::string> args = {"--data-dir", data.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EngineProcess e(home, data, args);
    EXPECT_EQ(e.wait_exit(40), c.status) << c.args[0] << " " << e.output();
    // A fragment is enough here because a start refused with status 1 may print other lines; a
    // usage error is compared in full below.
    EXPECT_NE(e.output().find(c.text), std::string::npos) << e.output();
    if (c.status == 2) {
      EXPECT_EQ(e.output(), c.text);  // one line, nothing else
    }
    // A refused start must not leave a runtime file, which would announce an engine that is not
    // there.
    EXPECT_FALSE(fs::exists(data / "runtime_paper.json"));
    EXPECT_FALSE(fs::exists(data / "runtime_live.json"));
  }
}

// One engine per data folder and mode: a second one ends at once, naming the first, and
// touches none of its files; a first one that was killed blocks nobody.
TEST_F(EngineTest, ASecondEngineOnTheSameFolderAndModeEndsAtOnce) {
  auto first = start_paper();
  // Both files are copied before the second start, to prove afterwards that it changed neither.
  const std::string runtime = read_text(data / "runtime_paper.json");
  const std::string log = read_text(data / "quillmoor_paper.log");
  auto second = launch({"--no-fetch", "--stay-up", "--if-new-preset", "trend_rider"});
  EXPECT_EQ(second->wait_exit(20), 1);
  // The whole output is compared: the message takes the process id and port of the first engine,
  // and nothing else may be printed.
  EXPECT_EQ(second->output(), "another Quillmoor paper engine is already running on " + data.string() +
                                  " (process " + std::to_string(first->pid()) + ", port " +
                                  std::to_string(first->port()) + ")\n");
  EXPECT_EQ(read_text(data / "runtime_paper.json"), runtime);
  EXPECT_EQ(read_text(data / "quillmoor_paper.log"), log);
  httplib::Client http("127.0.0.1", first->port());
  auto status = http.Get("/status", auth(first->token()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  // Killed outright, the first leaves its lock file and runtime file behind; neither blocks.
  first->signal(SIGKILL);
  // Waits for the killed process to be gone before the next start, so that no living engine holds
  // the folder.
  first->wait_exit(20);
  // Each later one is stopped through the route: it saves, so the next one resumes.
  auto stop = [&](EngineProcess& e) {
    // The answer is not looked at, since it may be lost when the server closes; the exit status
    // returned below tells whether the stop worked.
    httplib::Client("127.0.0.1", e.port()).Post("/shutdown", auth(e.token()), "", "application/json");
    return e.wait_exit(40);
  };
  fs::remove(data / "runtime_paper.json");  // as the desktop does before every launch
  auto next = start_paper();
  ASSERT_GT(next->port(), 0);
  ASSERT_EQ(stop(*next), 0);
  fs::remove(data / "runtime_paper.json");
  auto third = start_paper();
  ASSERT_EQ(stop(*third), 0);
  // The saved run can only come from the engine before this one, so this line also proves that the
  // stop through the route saved it.
  EXPECT_NE(third->output().find("resumed the saved bot: "), std::string::npos) << third->output();
}

// A test exchange on 127.0.0.1 whose candle calls answer slowly.
struct SlowExchange {
  explicit SlowExchange(double delay_s, int calls) {
    test_exchange::Fault f;
    f.path = "/0/public/OHLC";
    // The delay applies to this many candle calls.
    f.count = calls;
    f.delay_s = delay_s;
    server.add_fault(f);
  }
  // Declared before the server, which is built from it; in the reverse order the server would be
  // given an object that does not exist yet. Destruction runs the other way, so the server goes
  // first.
  test_exchange::TestExchange exchange;
  test_exchange::TestExchangeServer server{exchange};
};

TEST_F(EngineTest, TermDuringTheStartWaitEndsAtOnceWithoutASave) {
  SlowExchange slow(20, 1);
  // The first candle call takes 20 seconds and the test sends TERM after 0.7, so the signal
  // arrives during the first build.
  auto e = launch({"--stay-up", "--if-new-preset", "trend_rider"}, {{"QUILLMOOR_KRAKEN_URL", slow.server.url()}});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the first build waits for candles
  // Makes sure the engine is still waiting; one that had already ended for another reason would
  // make the checks below meaningless.
  ASSERT_TRUE(e->running());
  e->signal(SIGTERM);
  // This early the signal simply ends the process: 128 + 15 = 143. The limit of 5 seconds is well
  // below the 20-second delay, so an engine that sat out the download first would fail here.
  EXPECT_EQ(e->wait_exit(5), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(data / "runtime_paper.json"));
  EXPECT_EQ(e->output().find("shutting down"), std::string::npos);
  slow.server.stop();
}

TEST_F(EngineTest, AFirstBuildFailingAfterTheStartWaitEndsWithStatusOne) {
  {
    // The block ends this run and destroys its process object before the next start uses the same
    // folder.
    auto first = start_paper();  // saves a 4h run
    first->signal(SIGTERM);
    ASSERT_EQ(first->wait_exit(40), 0);
  }
  fs::remove(data / "runtime_paper.json");
  // The next start asks for 1h candles; its downloads take 2 x 17 seconds, after which the
  // saved 4h run refuses the new candle size. The engine serves from the 30-second mark on.
  SlowExchange slow(17, 2);
  fs::path hourly = dir.path() / "hourly.json";
  std::ofstream(hourly) << R"({"timeframe": "1h"})";
  auto e = launch({"--config", hourly.string()}, {{"QUILLMOOR_KRAKEN_URL", slow.server.url()}});
  // The two downloads end after about 34 seconds, so the engine serves for some 4 seconds before
  // the build fails. It must be seen ready first and then end with status 1, which shows that a
  // late failure still reaches the exit status.
  EXPECT_GT(e->wait_ready(45), 0) << e->output();
  EXPECT_EQ(e->wait_exit(60), 1);
  EXPECT_NE(e->output().find("saved state uses a different candle size"), std::string::npos) << e->output();
  slow.server.stop();
}

// The live bot against the test exchange: started without a key and without a budget, it
// takes a key (checked with the exchange), then a budget, and runs.
TEST_F(EngineTest, LiveEngineAgainstTheTestExchange) {
  const std::string KEY = "QMENGINEKEY0123456789";
  const std::string SECRET = "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzcw==";
  test_exchange::TestExchange exchange;
  test_exchange::TestExchangeServer server{exchange};
  // The exchange knows this key and secret, which lets the check behind POST /credentials succeed;
  // the balance set next is the one that its answer reports.
  exchange.add_key({KEY, SECRET});
  exchange.set_balance("main", "ZUSD", 5000);
  exchange.set_price("BTC/USD", 60000);
  exchange.set_price("ETH/USD", 3000);

  // No key is passed in the environment, so the engine has to get it through the route.
  auto e = launch({"--confirm-live", "--no-fetch", "--stay-up", "--if-new-preset", "trend_rider"},
                  {{"QUILLMOOR_KRAKEN_URL", server.url()}}, "live");
  ASSERT_GT(e->wait_ready(), 0) << e->output();
  httplib::Client http("127.0.0.1", e->port());
  http.set_read_timeout(70);
  httplib::Headers h = auth(e->token());

  Json status = Json::parse(http.Get("/status", h)->body);
  EXPECT_EQ(status["mode"], "live");
  EXPECT_EQ(status["waiting"], true);
  // Its first refusal is the budget of 0 (checked before the key).
  EXPECT_NE(status["startup_problem"].get<std::string>().find("waiting for a budget"), std::string::npos) << status;
  // While the bot waits there is nothing to pause, so the control answers 503 and does not pretend
  // to have worked.
  EXPECT_EQ(http.Post("/pause", h, "", "application/json")->status, 503);

  auto saved = http.Post("/credentials", h, Json({{"key", KEY}, {"secret", SECRET}}).dump(), "application/json");
  ASSERT_EQ(saved->status, 200) << saved->body;
  Json answer = Json::parse(saved->body);
  EXPECT_EQ(answer["ok"], true);
  // The amount comes from the test exchange, which shows that the key was really tried there and
  // not just stored.
  EXPECT_EQ(answer["usd_balance"], 5000.0);
  EXPECT_EQ(answer["live_bot"]["started"], false);  // its budget is still 0
  EXPECT_NE(answer["live_bot"]["error"].get<std::string>().find("waiting for a budget"), std::string::npos);

  // With the key in place, the budget is the last thing lacking, so this change starts the bot
  // within the same request.
  auto started = http.Patch("/config", h, R"({"live_budget_usd": 200})", "application/json");
  ASSERT_EQ(started->status, 200) << started->body;
  EXPECT_EQ(Json::parse(started->body)["started"], true);
  status = Json::parse(http.Get("/status", h)->body);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["start"], 200.0);
  Json key = Json::parse(http.Get("/credentials", h)->body);
  EXPECT_EQ(key["configured"], true);
  EXPECT_EQ(key["backend"], "file");
  EXPECT_EQ(key["can_trade_live"], true);

  e->signal(SIGTERM);
  EXPECT_EQ(e->wait_exit(40), 0);
  EXPECT_NE(e->output().find("loop stopped; state saved"), std::string::npos);
  // Stopped last, after the engine has ended, so the exchange stays reachable during the final
  // save.
  server.stop();
}

// ---- hostile input: deep bodies, header floods, trickling clients ----

// Resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The line looks like "VmRSS:   10240 kB". Six characters are cut off, and stol skips the blanks
  // and stops at the unit, giving 10240.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A body object whose member "" holds `depth` - 1 more levels of objects or arrays.
std::string nested_body(int depth, bool objects) {
  // Depth must be at least 2, for the outer object and the innermost level. With depth 4 and
  // arrays the loop adds two levels, giving {"":[[[]]]}: one object and three arrays.
  std::string body = "{\"\":";
  for (int i = 1; i < depth - 1; ++i) body += objects ? "{\"\":" : "[";
  body += objects ? "{}" : "[]";
  // Closes as many levels as the first loop opened; the outer object is closed in the return.
  for (int i = 1; i < depth - 1; ++i) body += objects ? "}" : "]";
  return body + "}";
}

TEST_F(EngineTest, BodiesNestedBeyondTheBoundAreRefusedOnEveryBodyRoute) {
  auto e = start_paper();
  httplib::Client http("127.0.0.1", e->port());
  http.set_read_timeout(60);
  const auto h = auth(e->token());
  const std::pair<std::string, std::string> routes[] = {
      {"PATCH", "/config"}, {"POST", "/config/quick"}, {"POST", "/presets/trend_rider/apply"},
      {"POST", "/reset"},   {"POST", "/backtest"},     {"POST", "/credentials"},
  };
  const std::string refused = R"({"error":"body must be JSON"})";
  for (const auto& [method, path] : routes) {
    for (bool objects : {true, false}) {
      // 64 is the deepest body accepted and 65 the first refused. 200,000 levels would exhaust the
      // stack of a parser that recursed without a bound.
      for (int depth : {64, 65, 200'000}) {
        std::string body = nested_body(depth, objects);
        // Keeps the body within the request size limit, so that the refusal is for nesting and not
        // for length. The longest, 200,000 levels of objects, comes to 999,997 bytes.
        ASSERT_LE(body.size(), 1'000'000u);
        auto r = method == "PATCH" ? http.Patch(path, h, body, "application/json")
                                   : http.Post(path, h, body, "application/json");
        std::string what = method + " " + path + (objects ? " objects " : " arrays ") + std::to_string(depth);
        // No answer at all means the engine died on this body, so the test stops here and shows
        // its output.
        ASSERT_TRUE(r) << what << " — the engine is gone:\n" << e->output();
        if (depth == 64) {
          EXPECT_NE(r->body, refused) << what;  // parsed; the route answers for itself
          EXPECT_LT(r->status, 500) << what << " " << r->body;
        } else {
          EXPECT_EQ(r->status, 400) << what;
          EXPECT_EQ(r->body, refused) << what;
        }
      }
    }
  }
  auto status = http.Get("/status", h);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
}

TEST_F(EngineTest, HeaderFloodsAreCutAtTheBoundAndLeaveMemoryFlat) {
  auto e = start_paper();
  const int port = e->port();
  httplib::Client http("127.0.0.1", port);
  // Some ordinary requests first, so that memory the engine takes on early use is already counted
  // in the starting figure.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(http.Get("/status", auth(e->token())));
  const long before = resident_kib(e->pid());

  // One connection without a token streaming 300 MB of header lines is cut off early.
  std::string lines;
  while (lines.size() < 256 * 1024) lines += "X-Flood: " + std::string(240, 'a') + "\r\n";
  const size_t flood = 300u * 1024 * 1024;
  size_t sent = 0;
  {
    testing::RawHttp c(port);
    c.send("GET /status HTTP/1.1\r\n");
    while (sent < flood && c.send(lines)) sent += lines.size();
  }
  // A tenth is about 31 MB. The bound is loose because bytes resting in socket buffers count as
  // sent even if the engine did not read them.
  EXPECT_LT(sent, flood / 10);

  // Too many header lines, and too many bytes in few of them: 431 with the error body.
  std::string many = "GET /status HTTP/1.1\r\nAuthorization: Bearer " + e->token() + "\r\n";
  // Together with the Authorization line these make 101 headers, each of them tiny, so it is the
  // number that breaks the bound. The other request has a single header of 66,560 bytes, so there
  // it is the size.
  for (int i = 1; i <= 100; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  for (const std::string& head : {many + "\r\n", "GET /status HTTP/1.1\r\nX-Big: " + std::string(65 * 1024, 'a') + "\r\n\r\n"}) {
    testing::RawHttp c(port);
    c.send(head);
    auto a = c.read();
    EXPECT_EQ(a.status, 431);
    EXPECT_EQ(a.body, R"({"error":"request headers too large"})");
    EXPECT_EQ(a.header("access-control-allow-origin"), "*");
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_TRUE(c.closed());
  }
  auto after_status = http.Get("/status", auth(e->token()));
  ASSERT_TRUE(after_status);
  EXPECT_EQ(after_status->status, 200);
  const long after = resident_kib(e->pid());
  std::printf("engine resident memory: %ld KiB before the header flood, %ld KiB after (%zu bytes sent)\n", before,
              after, sent);
  // The figures are in KiB, so this allows 16 MiB of growth, far less than the flood would take if
  // it were kept.
  EXPECT_LT(after - before, 16 * 1024);
}

TEST_F(EngineTest, TricklingConnectionsLeaveTheControlsReachable) {
  auto e = start_paper();
  const int port = e->port();
  // More trickling connections than the engine has workers and queue places together.
  std::vector<std::unique_ptr<testing::RawHttp>> trickle;
  for (int i = 0; i < 129; ++i) {
    trickle.push_back(std::make_unique<testing::RawHttp>(port));
    // No blank line follows, so the request stays unfinished and the engine has to go on waiting
    // for the rest. The vector keeps the connections open for the whole test.
    trickle.back()->send("GET /status HTTP/1.1\r\nX-Line-0: 1\r\n");
  }
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(10);
  // The controls must get through while all 129 connections are still open; the second round comes
  // after each has sent one more line.
  for (const std::string path : {"/pause", "/resume"}) {
    auto begin = std::chrono::steady_clock::now();
    auto r = http.Post(path, auth(e->token()), "", "application/json");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path << " " << r->body;
    EXPECT_LT(took, 10.0) << path;
    // Each trickling connection sends its next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // A fresh line keeps the connections active, so /resume is tried against clients that are slow
    // but not silent.
    for (auto& c : trickle) c->send("X-Line-1: 1\r\n");
  }
  auto list = http.Get("/");  // and a request without the token too
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
}

}  // namespace
}  // namespace qm
