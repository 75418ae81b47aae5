// The server over real sockets on 127.0.0.1: what goes over the wire (raw paths, headers,
// keep-alive, bodies refused unread, library errors as JSON), the token's header taken
// whole and once, the bounds and deadlines of a request head and body, connection limits
// with the page's and the token's own workers, and stopping while requests still run.
#include "engine/service/http/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "common/clock.h"
#include "common/testing/temp_dir.h"
#include "engine/service/api_error.h"
#include "engine/service/testing/raw_http.h"

namespace qm {
namespace {

using testing::RawHttp;

class EchoRoutes : public ApiRoutes {
 public:
  std::string mode() const override { return "live"; }
  const std::vector<std::string>& listing() const override {
    static const std::vector<std::string> none;
    return none;
  }
  bool slow(const ApiCall& call) const override { return call.path == "/slow"; }
  Json dispatch(const ApiCall& call) override {
    if (call.path == "/slow") {
      ++slow_started;
      release.wait();
    } else if (call.path != "/echo") {
      throw ApiError(404, "no route " + call.method + " " + call.path);
    }
    Json out = Json::object();
    out["path"] = call.path;
    out["body"] = call.body;
    return out;
  }
  std::atomic<int> slow_started{0};
  std::shared_future<void> release = std::async(std::launch::deferred, [] {}).share();
};

class Server : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, int max_slow = 8, std::optional<std::filesystem::path> web = std::nullopt) {
    handler = std::make_unique<ApiHandler>(routes, HandlerOptions{"tok", web, 1'000'000, max_slow});
    server = std::make_unique<ApiServer>(*handler, "127.0.0.1", 0, limits);
    server->start();
  }
  void TearDown() override {
    if (server) {
      server->stop();
      EXPECT_TRUE(server->wait_idle(5));
    }
  }
  static std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n" + extra + "\r\n";
  }

  // Waits up to 2 seconds for the number of requests being served to reach n.
  bool active_becomes(int n) {
    for (int i = 0; i < 2000 && server->active_connections() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return server->active_connections() == n;
  }

  // Waits up to 5 seconds until `n` of the clients have something to read (an answer or
  // their end); answers those, in the order given.
  static std::vector<RawHttp*> first_to_answer(const std::vector<RawHttp*>& clients, size_t n) {
    std::vector<RawHttp*> ready;
    for (int i = 0; i < 500 && ready.size() < n; ++i) {
      ready.clear();
      for (RawHttp* c : clients) {
        pollfd pfd{c->fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0) ready.push_back(c);
      }
      if (ready.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready;
  }

  FakeClock clock;  // outlives the server, for the tests that hand it over
  EchoRoutes routes;
  std::unique_ptr<ApiHandler> handler;
  std::unique_ptr<ApiServer> server;
};

TEST_F(Server, KeepsTheConnectionAndRoutesOnTheRawPath) {
  start();
  EXPECT_GT(server->port(), 0);
  RawHttp c(server->port());
  // Pipelined: a POST without Content-Length has no body, so the next request follows it.
  c.send("POST /echo HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n" + get("/echo/%2F/", "Accept-Encoding: gzip, br\r\nRange: bytes=0-3\r\n") +
         "POST /echo/ HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 5\r\n\r\nhello");
  auto a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"path":"/echo","body":""})");
  auto b = c.read();
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(b.body, R"({"error":"no route GET /echo/%2F"})");  // not decoded, not sliced, not compressed
  EXPECT_EQ(b.header("content-encoding"), "");
  auto d = c.read();
  EXPECT_EQ(d.body, R"({"path":"/echo","body":"hello"})");
  for (const auto& x : {a, b, d}) {
    EXPECT_EQ(x.header("server").rfind("Quillmoor/1.0", 0), 0u);
    EXPECT_EQ(x.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(x.header("access-control-allow-origin"), "*");
    EXPECT_EQ(x.header("content-length"), std::to_string(x.body.size()));
  }
  EXPECT_FALSE(c.closed(200));
}

TEST_F(Server, StartReturnsBeforeTheAcceptLoopRunsAndAStopRightAfterIsNotMissed) {
  // A connection made at once waits in the system's queue until the loop takes it.
  start();
  RawHttp c(server->port());
  c.send(get("/echo"));
  EXPECT_EQ(c.read().status, 200);
  // Stopped before the accept loop has begun, a server still ends (a missed stop hangs).
  for (int i = 0; i < 20; ++i) {
    ApiServer quick(*handler, "127.0.0.1", 0);
    quick.start();
    quick.stop();
    EXPECT_TRUE(quick.wait_idle(5));
  }
}

TEST_F(Server, AnswersLargerThanOneWriteAndGoAheadsBeforeTheBodyGoOutWhole) {
  start();
  RawHttp c(server->port());
  const std::string big(300'000, 'b');  // the answer is larger than what is gathered for one write
  c.send("POST /echo HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 300000\r\n\r\n" + big);
  auto a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"path":"/echo","body":")" + big + "\"}");
  // The go-ahead is sent before the server waits for the body it asked for.
  c.send("POST /echo HTTP/1.1\r\nAuthorization: Bearer tok\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.read(2000).status, 100);
  c.send("hello");
  auto b = c.read();
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, R"({"path":"/echo","body":"hello"})");
  EXPECT_FALSE(c.closed(200));
}

TEST_F(Server, PreflightAndPublicList) {
  start();
  RawHttp c(server->port());
  c.send("OPTIONS /config HTTP/1.1\r\nOrigin: http://x\r\n\r\n" "GET / HTTP/1.1\r\n\r\n");
  auto pre = c.read();
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.header("content-length"), "0");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET, POST, PATCH, DELETE, OPTIONS");
  auto list = c.read();
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(Json::parse(list.body)["mode"], "live");
}

TEST_F(Server, OtherMethodsAndBrokenRequestsGetJsonErrorsAndTheConnectionEnds) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string error;
  } cases[] = {
      {"PUT /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 501, "Unsupported method ('PUT')"},
      {"HEAD / HTTP/1.1\r\n\r\n", 501, ""},  // a HEAD answer has no body
      {"BREW /pot HTTP/1.1\r\n\r\n", 501, "Unsupported method ('BREW')"},
      {"GET /echo HTTP/9.9\r\n\r\n", 400, "bad request"},
      {"nonsense\r\n\r\n", 400, "bad request"},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, "request line too long"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 411,
       "the request body needs a Content-Length"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, "bad Content-Length"},
  };
  for (const auto& c : cases) {
    RawHttp client(server->port());
    client.send(c.request);
    auto a = client.read(5000, c.request.rfind("HEAD", 0) == 0);
    EXPECT_EQ(a.status, c.status) << c.request.substr(0, 30);
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, R"({"error":")" + c.error + R"("})") << c.request.substr(0, 30);
    }
    EXPECT_EQ(a.header("access-control-allow-origin"), "*") << c.request.substr(0, 30);
    EXPECT_EQ(a.header("connection"), "close") << c.request.substr(0, 30);
    EXPECT_TRUE(client.closed()) << c.request.substr(0, 30);
  }
}

TEST_F(Server, AnOversizedBodyIsRefusedUnreadAndTheConnectionCloses) {
  start();
  {
    // The headers alone bring the answer: the body is never waited for.
    RawHttp c(server->port());
    c.send("POST /echo HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n");
    auto a = c.read(2000);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, R"({"error":"request too large"})");
    EXPECT_EQ(a.header("access-control-allow-headers"), "Authorization, Content-Type");
    EXPECT_TRUE(c.closed());
  }
  {
    // A client that sends the whole body at once still gets its answer.
    RawHttp c(server->port());
    c.send("POST /echo HTTP/1.1\r\nContent-Length: 1000001\r\n\r\n" + std::string(1'000'001, 'x'));
    EXPECT_EQ(c.read(2000).status, 413);
  }
  {
    // With "Expect: 100-continue" the refusal comes instead of the go-ahead.
    RawHttp c(server->port());
    c.send("POST /echo HTTP/1.1\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
    auto a = c.read(2000);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(a.body, R"({"error":"request too large"})");
    EXPECT_TRUE(c.closed());
  }
  {
    // Exactly at the limit the body is read and the connection stays.
    httplib::Client http("127.0.0.1", server->port());
    auto res = http.Post("/echo", httplib::Headers{{"Authorization", "Bearer tok"}}, std::string(1'000'000, 'y'),
                         "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto big = http.Post("/echo", std::string(1'000'001, 'y'), "text/plain");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
  }
}

TEST_F(Server, SlowRoutesCannotStarveTheOthers) {
  std::promise<void> gate;
  routes.release = gate.get_future().share();
  start({}, 2);
  std::vector<std::future<int>> slow;
  for (int i = 0; i < 2; ++i)
    slow.push_back(std::async(std::launch::async, [&] {
      httplib::Client http("127.0.0.1", server->port());
      http.set_read_timeout(10);
      auto res = http.Post("/slow", httplib::Headers{{"Authorization", "Bearer tok"}}, "", "text/plain");
      return res ? res->status : 0;
    }));
  while (routes.slow_started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  httplib::Client http("127.0.0.1", server->port());
  httplib::Headers auth{{"Authorization", "Bearer tok"}};
  auto third = http.Post("/slow", auth, "", "text/plain");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  auto quick = http.Get("/echo", auth);
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  gate.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get(), 200);
}

TEST_F(Server, ConnectionsWithoutTheTokenNeverTakeTheTokensWorker) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.max_waiting = 1;
  start(limits);
  const int port = server->port();
  // Idle connections and heads that never end hold no worker.
  std::vector<std::unique_ptr<RawHttp>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(std::make_unique<RawHttp>(port));
    if (i % 2) held.back()->send("GET /echo HTTP/1.1\r\nX-Slow: 1\r\n");
  }
  RawHttp first(port);
  first.send(get("/echo"));
  EXPECT_EQ(first.read().status, 200);
  EXPECT_TRUE(active_becomes(0));

  // Bodies that never come hold both general workers; of two more such requests one
  // waits for a worker and the other is turned away.
  const std::string stuck = "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nab";
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawHttp>(port));
    held.back()->send(stuck);
  }
  ASSERT_TRUE(active_becomes(2));
  RawHttp waits(port), turned(port);
  waits.send(stuck);
  turned.send(stuck);
  auto a = waits.read(300), b = turned.read(300);
  EXPECT_EQ(a.status + b.status, 503);  // one answered 503, the other silent
  auto& refused = a.status ? a : b;
  EXPECT_EQ(refused.body, R"({"error":"too many connections — try again in a moment"})");
  EXPECT_EQ(refused.header("access-control-allow-origin"), "*");

  // The token's worker serves a request with the token, again on the same connection.
  RawHttp desktop(port);
  for (int i = 0; i < 2; ++i) {
    desktop.send(get("/echo"));
    EXPECT_EQ(desktop.read(2000).status, 200);
  }
  // ... and nothing else.
  RawHttp other(port);
  other.send("GET /echo HTTP/1.1\r\nAuthorization: Bearer wrong\r\n\r\n");
  EXPECT_EQ(other.read(2000).status, 503);
}

TEST_F(Server, ThePagesFilesStayAnsweredWhileBodiesTrickleUntilTheirDeadline) {
  testing::TempDir web;
  std::ofstream(web.path() / "index.html") << "<h1>page</h1>";
  ServerLimits limits;
  limits.max_connections = 2;
  limits.max_waiting = 1;
  limits.read_timeout_s = 30;  // each byte comes well within a read's wait
  limits.clock = &clock;
  start(limits, 8, web.path());
  const int port = server->port();
  // Bodies without the token that keep coming: two hold the general workers, one waits,
  // the rest are turned away, and so is any other request without the token.
  std::vector<std::unique_ptr<RawHttp>> trickling;
  std::vector<RawHttp*> all;
  for (int i = 0; i < 6; ++i) {
    trickling.push_back(std::make_unique<RawHttp>(port));
    trickling.back()->send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\na");
    all.push_back(trickling.back().get());
  }
  ASSERT_TRUE(active_becomes(2));
  std::vector<RawHttp*> turned_away = first_to_answer(all, 3);
  ASSERT_EQ(turned_away.size(), 3u);
  for (RawHttp* t : turned_away) EXPECT_EQ(t->read().status, 503);
  std::vector<RawHttp*> held;
  for (RawHttp* t : all)
    if (std::find(turned_away.begin(), turned_away.end(), t) == turned_away.end()) held.push_back(t);
  for (RawHttp* t : held) t->send("b");
  RawHttp other(port);
  other.send("GET /echo HTTP/1.1\r\n\r\n");
  EXPECT_EQ(other.read().status, 503);

  // The page's own requests have a worker of their own, on one connection or many.
  RawHttp page(port);
  page.send("GET /ui HTTP/1.1\r\n\r\n" "GET /ui/?v=2 HTTP/1.1\r\n\r\n" "GET / HTTP/1.1\r\n\r\n"
            "OPTIONS /config HTTP/1.1\r\n\r\n");
  for (int expected : {200, 200, 200, 204}) EXPECT_EQ(page.read().status, expected);
  // A body after a page request on the same connection does not keep the page's worker.
  page.send("GET /ui HTTP/1.1\r\n\r\n" "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\na");
  auto file = page.read();
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "<h1>page</h1>");
  EXPECT_EQ(page.read().status, 503);
  RawHttp again(port);
  again.send("GET /ui/index.html HTTP/1.1\r\n\r\n");
  EXPECT_EQ(again.read().status, 200);

  // The whole body has one deadline from its first byte: a byte that comes after it gets
  // 408 and the connection ends, however steadily the bytes came. The one that waited
  // began its body only now.
  clock.advance(http::BODY_DEADLINE_S + 0.5);
  for (RawHttp* t : held) t->send("c");
  std::vector<RawHttp*> too_slow = first_to_answer(held, 2);
  ASSERT_EQ(too_slow.size(), 2u);
  for (RawHttp* t : too_slow) {
    auto a = t->read();
    EXPECT_EQ(a.status, 408);
    EXPECT_EQ(a.body, R"({"error":"the request body came too slowly"})");
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_TRUE(t->closed());
  }
}

TEST_F(Server, TheTokensHeaderIsComparedWholeAndMayComeOnlyOnce) {
  start();
  using namespace std::string_literals;
  struct Case {
    std::string headers;
    int status;
    std::string error;
  } cases[] = {
      {"Authorization: Bearer tok\r\n", 200, ""},
      {"authorization: \t Bearer tok \r\n", 200, ""},  // blanks around a value are no part of it
      {"Authorization: Bearer tok\0\r\n"s, 401, "invalid or missing token"},
      {"Authorization: Bearer tok\0more\r\n"s, 401, "invalid or missing token"},
      {"Authorization: Bearer tok\x01\r\n", 401, "invalid or missing token"},
      {"Authorization: Bearer tok\x7f\r\n", 401, "invalid or missing token"},
      {"Authorization: Bearer tok%00\r\n", 401, "invalid or missing token"},
      {"Authorization: Bearer %74ok\r\n", 401, "invalid or missing token"},  // never decoded
      {"Authorization: Bearer tok\r\nAuthorization: Bearer tok\r\n", 400, "more than one Authorization header"},
      {"Authorization: Bearer tok\r\nAuthorization: Bearer wrong\r\n", 400, "more than one Authorization header"},
      {"Authorization: Bearer wrong\r\nauthorization: Bearer tok\r\n", 400, "more than one Authorization header"},
  };
  for (const auto& c : cases) {
    RawHttp client(server->port());
    // The body is read first, so the connection stays usable after a refusal.
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n" + c.headers + "\r\nhi" +
                get("/echo"));
    auto a = client.read();
    EXPECT_EQ(a.status, c.status) << c.headers;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, R"({"error":")" + c.error + R"("})") << c.headers;
    }
    EXPECT_EQ(client.read().status, 200) << c.headers;
  }
}

TEST_F(Server, HeadsBeyondTheBoundsAreRefusedWith431) {
  start();
  std::string lines_100 = "GET /echo HTTP/1.1\r\nAuthorization: Bearer tok\r\n";
  for (int i = 1; i < 100; ++i) lines_100 += "X-" + std::to_string(i) + ": v\r\n";
  const std::string lines_101 = lines_100 + "X-101: v\r\n\r\n";
  {
    // At the bound it is served; one line more, even pipelined behind it, is not.
    RawHttp c(server->port());
    c.send(lines_100 + "\r\n" + lines_101);
    EXPECT_EQ(c.read().status, 200);
    EXPECT_EQ(c.read().status, 431);
    EXPECT_TRUE(c.closed());
  }
  const std::string cases[] = {
      lines_101,
      "GET /echo HTTP/1.1\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n",
      "GET /echo HTTP/1.1\r\nX-Big: " + std::string(2'000'000, 'a'),  // still sending
  };
  for (const auto& head : cases) {
    RawHttp c(server->port());
    c.send(head);
    auto a = c.read();
    EXPECT_EQ(a.status, 431) << head.size();
    EXPECT_EQ(a.body, R"({"error":"request headers too large"})");
    EXPECT_EQ(a.header("access-control-allow-methods"), "GET, POST, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(a.header("connection"), "close");
    EXPECT_TRUE(c.closed());
  }
}

TEST_F(Server, AHeadHasOneDeadlineFromItsFirstByte) {
  ServerLimits limits;
  limits.clock = &clock;
  start(limits);
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };  // the reader reads
  RawHttp slow(server->port());
  slow.send("GET /echo HTTP/1.1\r\n");
  settle();
  clock.advance(6);
  slow.send("X-One: 1\r\n");  // each line well within any per-read wait
  settle();
  EXPECT_EQ(slow.read(200).status, 0);
  clock.advance(4.1);
  auto a = slow.read(2000);
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(a.body, R"({"error":"the request head came too slowly"})");
  EXPECT_TRUE(slow.closed());
  // An idle kept-alive connection is not on that clock until its next request begins.
  RawHttp kept(server->port());
  kept.send(get("/echo"));
  EXPECT_EQ(kept.read().status, 200);
  clock.advance(4);
  kept.send(get("/echo"));
  EXPECT_EQ(kept.read().status, 200);
}

TEST_F(Server, StoppingLeavesRunningRequestsToTheCaller) {
  std::promise<void> gate;
  routes.release = gate.get_future().share();
  start();
  RawHttp slow(server->port());
  slow.send("POST /slow HTTP/1.1\r\nAuthorization: Bearer tok\r\n\r\n");
  while (routes.slow_started < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RawHttp idle(server->port());
  idle.send(get("/echo"));
  EXPECT_EQ(idle.read().status, 200);
  server->stop();
  EXPECT_TRUE(idle.closed());  // an idle kept-alive connection ends with the server
  EXPECT_TRUE(active_becomes(1));
  EXPECT_FALSE(server->wait_idle(0.2));
  gate.set_value();
  auto a = slow.read();
  EXPECT_EQ(a.status, 200);  // the request under way is answered
  EXPECT_EQ(a.header("connection"), "close");
  EXPECT_TRUE(server->wait_idle(5));
}

TEST(ApiServerBind, ATakenPortFailsWithTheSystemsText) {
  EchoRoutes routes;
  ApiHandler handler(routes, HandlerOptions{"tok", std::nullopt});
  ApiServer first(handler, "127.0.0.1", 0);
  try {
    ApiServer second(handler, "127.0.0.1", first.port());
    FAIL() << "bound twice";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
}

TEST(ShutdownEventTest, WaitsUntilSet) {
  ShutdownEvent ev;
  EXPECT_FALSE(ev.wait_for(0.01));
  std::thread t([&] { ev.set(); });
  EXPECT_TRUE(ev.wait_for(5));
  t.join();
  EXPECT_TRUE(ev.is_set());
}

}  // namespace
}  // namespace qm
