// The request handler without sockets: targets and queries, the token, the error bodies and
// their headers, body framing, static files and the limit on slow routes.
#include "engine/service/http/http_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "common/testing/temp_dir.h"
#include "engine/service/api_error.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The query is cut off and trailing slashes go, so "/status//?x=1" gives "/status", and a path
// left empty becomes "/". Percent escapes have to come through untouched, since decoding
// "/ui/%2e%2e/x" would put a dot-dot step into the path.
TEST(HttpTarget, PathIsRawAndTrailingSlashesGo) {
  struct Case {
    std::string target, path;
  } cases[] = {
      {"/status", "/status"},        {"/status/", "/status"},     {"/status//?x=1", "/status"},
      {"/", "/"},                    {"", "/"},                   {"//", "/"},
      {"/ui/%2e%2e/x", "/ui/%2e%2e/x"}, {"/presets/a%20b/apply", "/presets/a%20b/apply"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::split_target(c.target).path, c.path) << c.target;
}

TEST(HttpTarget, QueryIsDecodedAndDropsEmptyValues) {
  // "%2F" becomes a slash, and "+" a space in names and values alike. "tf=" and the bare "flag"
  // both count as absent, a repeated "limit" keeps its values in order, and "%zz" stays as written
  // because it is no hex pair.
  http::Query q = http::split_target("/candles?pair=BTC%2FUSD&tf=&limit=5&limit=7&flag&a+b=c+d&bad=%zz&u=%C3%A9%ff").query;
  EXPECT_EQ(q.first("pair"), "BTC/USD");
  EXPECT_EQ(q.first("tf"), std::nullopt);
  EXPECT_EQ(q.first("flag"), std::nullopt);
  EXPECT_EQ(q.all("limit"), (std::vector<std::string>{"5", "7"}));
  EXPECT_EQ(q.first("a b"), "c d");
  EXPECT_EQ(q.first("bad"), "%zz");
  EXPECT_EQ(q.first("u"), "é\xEF\xBF\xBD");  // a byte that is not UTF-8 becomes U+FFFD
}

// The numbers after the name are the default, the lower bound and the upper bound. A missing value
// gives the default 50, while a number out of range moves to the nearer bound: 0 becomes 1 and
// 99999 becomes 5000.
TEST(HttpTarget, QueryNumbersAreHeldBetweenTheirBounds) {
  auto q = [](const char* text) { return http::split_target(text).query; };
  EXPECT_EQ(http::qint(q("/t"), "limit", 50, 1, 5000), 50);
  EXPECT_EQ(http::qint(q("/t?limit=0"), "limit", 50, 1, 5000), 1);
  EXPECT_EQ(http::qint(q("/t?limit=99999"), "limit", 50, 1, 5000), 5000);
  // The range reaches below zero here, so that the answer -3 shows the sign being read; a lower
  // bound of 1 would hide it.
  EXPECT_EQ(http::qint(q("/t?limit=-3"), "limit", 50, -10, 10), -3);
  EXPECT_EQ(http::qint(q("/t?limit=+7"), "limit", 50, 1, 10), 7);
  EXPECT_EQ(http::qint(q("/t?limit=99999999999999999999999999"), "limit", 50, 1, 5000), 5000);
  for (const char* bad : {"/t?limit=abc", "/t?limit=1.5", "/t?limit=-", "/t?limit=1e3", "/t?limit=0x10"}) {
    try {
      http::qint(q(bad), "limit", 50, 1, 5000);
      ADD_FAILURE() << bad;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.msg(), "limit must be a number");
    }
  }
}

// The token file lies beside the web folder, one level up, so the ways out have a real file to
// reach. A 403 then means that the path was refused, not that nothing was there.
TEST(HttpStatic, ServesInsideTheFolderOnly) {
  testing::TempDir dir;
  fs::path web = dir.path() / "webui";
  fs::create_directories(web / "js" / "views");
  fs::create_directories(web / "empty");
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  write(web / "index.html", "<h1>hi</h1>");
  write(web / "js" / "app.js", "app()");
  write(web / "js" / "views" / "index.html", "views");
  write(web / "logo.PNG", "png");
  write(dir.path() / "api_token", "secret-token\n");
  // The links test where a path really ends: one leads to a file outside, one to the whole parent
  // directory and one to a file inside. Comparing only the text of the path would let the first
  // two through.
  fs::create_symlink(dir.path() / "api_token", web / "token.txt");
  fs::create_directory_symlink(dir.path(), web / "up");
  fs::create_symlink(web / "js" / "app.js", web / "app-link.js");

  http::StaticFiles files(web);
  struct Case {
    const char* path;
    int status;
    const char* type_or_error;
    const char* body;
  } cases[] = {
      {"/ui", 200, "text/html", "<h1>hi</h1>"},
      {"/ui/", 200, "text/html", "<h1>hi</h1>"},
      {"/ui/js/app.js", 200, "application/javascript", "app()"},
      {"/ui/js/views", 200, "text/html", "views"},
      {"/ui/app-link.js", 200, "application/javascript", "app()"},  // a link inside is fine
      {"/ui/logo.PNG", 200, "application/octet-stream", "png"},      // letter case counts
      {"/ui/../api_token", 403, "forbidden", ""},
      {"/ui/js/../../api_token", 403, "forbidden", ""},
      {"/ui/token.txt", 403, "forbidden", ""},  // a link leading out
      {"/ui/up/api_token", 403, "forbidden", ""},
      {"/ui/missing.js", 404, "not found", ""},
      {"/ui/empty", 404, "not found", ""},
      {"/ui/%2e%2e/api_token", 404, "not found", ""},  // never decoded: a plain name
  };
  // The third column is the content type when the status is 200 and the error text otherwise.
  for (const auto& c : cases) {
    http::StaticFile f = files.get(c.path);
    EXPECT_EQ(f.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(f.content_type, c.type_or_error) << c.path;
      EXPECT_EQ(f.body, c.body) << c.path;
    } else {
      EXPECT_EQ(f.error, c.type_or_error) << c.path;
    }
  }
  http::StaticFile none = http::StaticFiles(std::nullopt).get("/ui/");
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.error.find("no webui folder"), std::string::npos);
}

// Letter case counts, so "a.HTML" gets the fallback type, as does "a.txt". The name ".md" starts
// with its only dot, which makes it a name without an extension, unlike "legal/EULA.md".
TEST(HttpStatic, ContentTypesByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.html", "text/html"}, {"a.css", "text/css"}, {"a.json", "application/json"},
               {"a.svg", "image/svg+xml"}, {"a.ico", "image/x-icon"}, {"a.woff2", "font/woff2"},
               {"legal/EULA.md", "text/markdown; charset=utf-8"}, {"a.txt", "application/octet-stream"},
               {".md", "application/octet-stream"}, {"a.HTML", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(http::content_type_for(c.name), c.type) << c.name;
}

// Routes that echo what they got, refuse on request and can be held.
class FakeRoutes : public ApiRoutes {
 public:
  std::string mode() const override { return "paper"; }
  const std::vector<std::string>& listing() const override { return lines; }
  bool slow(const ApiCall& call) const override { return call.path == "/backtest"; }
  Json dispatch(const ApiCall& call) override {
    // Counted before anything can wait or throw, so a test can tell from it that a held request
    // has come in, and a count of 0 proves that dispatch was not reached.
    ++calls;
    // A promise gives out its future only once, so a second held call would throw here. A test has
    // to clear hold before another request to this path is dispatched.
    if (call.path == "/backtest" && hold) hold_released.get_future().wait();
    if (call.path == "/refuse") throw ApiError(418, "no tea");
    if (call.path == "/boom") throw std::out_of_range("index 7");
    if (call.path == "/json") return parse_body(call.body);
    if (call.path != "/status" && call.path != "/backtest") throw ApiError(404, "no route " + call.method + " " + call.path);
    Json out = Json::object();
    out["method"] = call.method;
    out["body"] = call.body;
    out["limit"] = call.query.first("limit").value_or("");
    out["nan"] = std::nan("");
    return out;
  }
  // A string returned here is the finished answer and dispatch is skipped; nullopt passes the
  // request on to dispatch. The throwing path checks that exceptions from this method become
  // answers too.
  std::optional<std::string> ready_body(const ApiCall& call) override {
    if (call.path == "/kept") return std::string(R"({"kept":1.0})");
    if (call.path == "/kept-boom") throw std::out_of_range("index 8");
    return std::nullopt;
  }
  std::vector<std::string> lines{"GET /status", "POST /backtest"};
  std::atomic<int> calls{0};
  bool hold = false;
  std::promise<void> hold_released;
};

class Handler : public ::testing::Test {
 protected:
  // An omitted body sends no Content-Length, while an empty string sends a length of 0. The right
  // token is the default, so tests about access pass their own value or nullopt.
  HttpAnswer send(const std::string& method, const std::string& target, std::optional<std::string> auth = "Bearer tok",
                  std::optional<std::string> body = std::nullopt) {
    HttpRequest r{method, target, auth, {}, false};
    if (body) r.content_length = std::to_string(body->size());
    // The reader takes the body without checking that there is one, so it relies on the handler
    // not reading when no length was given. Its count shows whether a body was touched.
    return handler.handle(r, [&](size_t n) {
      ++reads;
      return body->substr(0, n);
    });
  }
  static Json body_of(const HttpAnswer& a) { return Json::parse(a.body); }

  FakeRoutes routes;
  // The options are the token, no web folder, a body limit of 10 bytes and one slow request at a
  // time. The handler refers to routes, so routes has to be declared before it.
  ApiHandler handler{routes, HandlerOptions{"tok", std::nullopt, 10, 1}};
  int reads = 0;
};

TEST_F(Handler, EveryAnswerCarriesTheJsonAndCorsHeaders) {
  for (auto a : {send("GET", "/status"), send("GET", "/status", std::nullopt), send("PUT", "/status"),
                 send("GET", "/nothing"), send("GET", "/")}) {
    EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(a.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  }
}

TEST_F(Handler, TheTokenGuardsEveryRoutedRequest) {
  // The whole header value has to match "Bearer tok". The near misses change the scheme's letter
  // case, add a trailing space, and shorten or lengthen the token by one letter, which a prefix
  // comparison would let through.
  for (std::optional<std::string> auth : {std::optional<std::string>{}, std::optional<std::string>{""},
                                          std::optional<std::string>{"Bearer"}, std::optional<std::string>{"Bearer "},
                                          std::optional<std::string>{"bearer tok"}, std::optional<std::string>{"Bearer tok "},
                                          std::optional<std::string>{"Bearer to"}, std::optional<std::string>{"Bearer tokk"},
                                          std::optional<std::string>{"tok"}}) {
    HttpAnswer a = send("POST", "/status", auth, "{}");
    EXPECT_EQ(a.status, 401) << auth.value_or("(none)");
    EXPECT_EQ(body_of(a)["error"], "invalid or missing token");
  }
  EXPECT_EQ(send("GET", "/nothing", "Bearer x").status, 401);  // before the route is known
  EXPECT_EQ(routes.calls, 0);
  HttpAnswer ok = send("GET", "/status?limit=7");
  EXPECT_EQ(ok.status, 200);
  // Comparing the raw text also fixes the order of the keys, as dispatch set them, and shows that
  // NaN, which JSON lacks, goes out as null.
  EXPECT_EQ(ok.body, R"({"method":"GET","body":"","limit":"7","nan":null})");
}

TEST_F(Handler, KeptBodiesGoOutAsTheyAreBehindTheSameGuardAndHeaders) {
  HttpAnswer kept = send("GET", "/kept");
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, R"({"kept":1.0})");
  EXPECT_EQ(kept.headers, send("GET", "/status").headers);
  EXPECT_EQ(send("GET", "/kept", "Bearer tokk").status, 401);
  HttpAnswer boom = send("GET", "/kept-boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(body_of(boom)["error"], "out_of_range: index 8");
  EXPECT_EQ(routes.calls, 1);  // only /status went through dispatch
}

TEST_F(Handler, AnEmptyTokenOpensNothing) {
  // "Bearer " is exactly what a plain comparison would expect for an empty token, so the handler
  // has to refuse that token as a case of its own.
  ApiHandler open(routes, HandlerOptions{"", std::nullopt});
  HttpRequest r{"GET", "/status", "Bearer ", {}, false};
  EXPECT_EQ(open.handle(r, {}).status, 401);
}

TEST_F(Handler, PageFilesCarryTheScriptPolicyAndJsonAnswersDoNot) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "webui");
  std::ofstream(dir.path() / "webui" / "index.html") << "<p>hi</p>";
  ApiHandler pages(routes, HandlerOptions{"tok", dir.path() / "webui"});
  HttpRequest r{"GET", "/ui/", std::nullopt, {}, false};
  HttpAnswer page = pages.handle(r, {});
  ASSERT_EQ(page.status, 200);
  const std::string policy = page.header("Content-Security-Policy");
  // Each rule is matched together with its semicolon, so a further source added to it, such as
  // "script-src 'self' https:;", would fail the test.
  for (const char* rule : {"script-src 'self';", "object-src 'none';", "frame-src 'none';", "frame-ancestors 'none';",
                           "connect-src 'self' http: https:;", "style-src 'self' 'unsafe-inline';"})
    EXPECT_NE(policy.find(rule), std::string::npos) << rule;
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(send("GET", "/status").header("Content-Security-Policy"), "");
}

TEST_F(Handler, PublicAnswersNeedNoToken) {
  HttpAnswer list = send("GET", "/", std::nullopt);
  EXPECT_EQ(list.status, 200);
  Json j = body_of(list);
  EXPECT_EQ(j["app"], "Quillmoor");
  EXPECT_EQ(j["mode"], "paper");
  EXPECT_EQ(j["routes"], Json(routes.lines));

  HttpAnswer pre = send("OPTIONS", "/config", std::nullopt);
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_FALSE(pre.close);

  HttpAnswer ui = send("GET", "/ui/", std::nullopt);
  EXPECT_EQ(ui.status, 404);  // no web folder here
  EXPECT_EQ(routes.calls, 0);
}

// An ApiError keeps its own status and text, another exception becomes a 500 with its type name in
// front, and unsupported methods get 501. The text for "/nothing/" names "/nothing", because
// routes see the path without its trailing slash.
TEST_F(Handler, ErrorsCarryTheirStatusAndText) {
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/nothing", 404, "no route GET /nothing"},
      {"DELETE", "/nothing/", 404, "no route DELETE /nothing"},
      {"GET", "/refuse", 418, "no tea"},
      {"GET", "/boom", 500, "out_of_range: index 7"},
      {"PUT", "/status", 501, "Unsupported method ('PUT')"},
      {"HEAD", "/", 501, "Unsupported method ('HEAD')"},
      {"TRACE", "/", 501, "Unsupported method ('TRACE')"},
  };
  for (const auto& c : cases) {
    HttpAnswer a = send(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(body_of(a)["error"], c.error) << c.target;
  }
}

TEST_F(Handler, BodiesAreReadOnlyWhenRoutedAndParsedStrictly) {
  EXPECT_EQ(body_of(send("POST", "/json", "Bearer tok", R"({"a":1})"))["a"], 1);
  EXPECT_EQ(send("POST", "/json", "Bearer tok", "").body, "{}");
  EXPECT_EQ(body_of(send("POST", "/json", "Bearer tok", "{oops"))["error"], "body must be JSON");
  EXPECT_EQ(body_of(send("POST", "/json", "Bearer tok", "[1]"))["error"], "body must be a JSON object");
  reads = 0;
  // A body that was not read ends the connection, so it is never taken for a request.
  EXPECT_TRUE(send("GET", "/", std::nullopt, "x").close);
  EXPECT_TRUE(send("OPTIONS", "/", std::nullopt, "x").close);
  EXPECT_TRUE(send("PUT", "/status", "Bearer tok", "x").close);
  // A length of 0 leaves nothing unread on the connection, so it can stay open.
  EXPECT_FALSE(send("OPTIONS", "/", std::nullopt, "").close);
  EXPECT_EQ(reads, 0);
  // A routed body is read before the token check, so the connection stays usable.
  HttpAnswer refused = send("POST", "/status", "Bearer wrong", "abc");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.close);
  EXPECT_EQ(reads, 1);
}

// The limit is 10, so 11 is the smallest length refused with 413. A sign, an exponent, a leading
// space or more digits than a 64-bit integer holds gives 400. A chunked body states no length to
// check beforehand and gets 411.
TEST_F(Handler, OversizedAndUnframedBodiesAreRefusedUnread) {
  struct Case {
    std::optional<std::string> length;
    bool chunked;
    int status;
    std::string error;
  } cases[] = {
      {"11", false, 413, "request too large"},
      {"99999999999999999", false, 413, "request too large"},
      {"999999999999999999999", false, 400, "bad Content-Length"},
      {"-1", false, 400, "bad Content-Length"},
      {"1e3", false, 400, "bad Content-Length"},
      {" 5", false, 400, "bad Content-Length"},
      {std::nullopt, true, 411, "the request body needs a Content-Length"},
  };
  for (const auto& c : cases) {
    HttpRequest r{"POST", "/status", std::nullopt, c.length, c.chunked};  // no token either
    int read = 0;
    HttpAnswer a = handler.handle(r, [&](size_t) -> std::string {
      ++read;
      return "";
    });
    EXPECT_EQ(a.status, c.status) << c.length.value_or("chunked");
    EXPECT_EQ(body_of(a)["error"], c.error);
    EXPECT_TRUE(a.close);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
    // The same verdict comes from the request alone, without a reader. The assertion ends the test
    // before an empty answer could be dereferenced.
    ASSERT_TRUE(handler.refuse_body(r));
    EXPECT_EQ(handler.refuse_body(r)->status, c.status);
  }
  HttpRequest fits{"POST", "/status", "Bearer tok", "10", false};
  EXPECT_FALSE(handler.refuse_body(fits));
  // Exactly 10 bytes are within the limit. Blanks are no JSON, but "/status" only echoes its body
  // and does not parse it, hence the 200.
  EXPECT_EQ(handler.handle(fits, [](size_t n) { return std::string(n, ' '); }).status, 200);
  HttpRequest cut{"POST", "/status", "Bearer tok", "10", false};
  // A reader that throws is treated as a body cut short: the answer is 400, and the connection
  // closes because the start of a next request is no longer known.
  HttpAnswer a = handler.handle(cut, [](size_t) -> std::string { throw std::runtime_error("closed"); });
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.close);
}

TEST_F(Handler, SlowRoutesHaveTheirOwnLimit) {
  routes.hold = true;
  // The second request may be sent only once the first is inside dispatch and holds the single
  // slot, so the test waits for calls to leave 0. Sent earlier, the second could take the slot and
  // wait itself.
  auto first = std::async(std::launch::async, [&] { return send("POST", "/backtest").status; });
  while (routes.calls.load() == 0) std::this_thread::yield();
  HttpAnswer second = send("POST", "/backtest");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(body_of(second)["error"], "too many slow requests at once — try again in a moment");
  EXPECT_EQ(send("GET", "/status").status, 200);  // quick routes go on
  // The release has to come before first.get(), which waits for the held request to end.
  routes.hold_released.set_value();
  EXPECT_EQ(first.get(), 200);
  routes.hold = false;
  EXPECT_EQ(send("POST", "/backtest").status, 200);  // the slot was given back
}

}  // namespace
}  // namespace qm
