// The request handler of the engine's HTTP interface, apart from sockets: it takes one
// request line and its headers, reads the body only where a route needs it, checks the
// bearer token, picks the route and answers JSON with the same headers every time (error
// bodies {"error": text} included); it also serves the web folder under "/ui/" and the
// public route list at "/". ApiServer (http_server.h) feeds it from the network.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text/json.h"
#include "engine/service/http/http_static.h"
#include "engine/service/http/http_target.h"

namespace qm {

// One request as read from the connection, before its body.
struct HttpRequest {
  std::string method;
  std::string target;                         // raw, as on the request line
  std::optional<std::string> authorization;   // header value, whole as sent
  std::optional<std::string> content_length;  // header value as sent
  bool transfer_encoding = false;             // a Transfer-Encoding header was sent
  bool repeated_authorization = false;        // more than one Authorization header was sent
};

// Reads exactly n bytes of the request body; throws when the connection cannot give them.
using BodyReader = std::function<std::string(size_t n)>;

// One answer. Content-Length is the body's size; the server adds its name.
struct HttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type included
  std::string body;
  bool close = false;  // close the connection after it (the body was left unread)

  // The value of a header, "" when absent.
  std::string header(std::string_view name) const;
};

// A routed request: method, raw path without trailing "/", decoded query, body bytes.
struct ApiCall {
  std::string method;
  std::string path;
  http::Query query;
  std::string body;
};

// What the HTTP layer serves behind the token.
class ApiRoutes {
 public:
  virtual ~ApiRoutes() = default;
  // "paper" or "live", for the route list.
  virtual std::string mode() const = 0;
  // The public route list answered by "/": one line per route.
  virtual const std::vector<std::string>& listing() const = 0;
  // True for routes that may run long (commands, backtests, key checks).
  virtual bool slow(const ApiCall& call) const = 0;
  // The JSON-ready answer of the route; ApiError for a refusal (404 "no route <METHOD>
  // <path>" when nothing matches). Other exceptions are answered 500.
  virtual Json dispatch(const ApiCall& call) = 0;
  // For a route whose answer is kept serialised: its JSON text, the same as dispatch()
  // would give written out; nullopt for every other route. Throws as dispatch().
  virtual std::optional<std::string> ready_body(const ApiCall&) { return std::nullopt; }
};

// A body that a route reads (`_body`): empty is {}; ApiError 400 "body must be JSON" for
// text that is not JSON or nests arrays and objects deeper than http::MAX_JSON_DEPTH, 400
// "body must be a JSON object" for JSON that is not an object.
Json parse_body(const std::string& body);

struct HandlerOptions {
  std::string token;                                // the bearer token (never empty)
  std::optional<std::filesystem::path> webui_dir;   // served under "/ui/" when a folder
  size_t max_body = 1'000'000;                      // larger bodies: 413, never read
  int max_slow = 8;                                 // slow routes running at once
};

class ApiHandler {
 public:
  ApiHandler(ApiRoutes& routes, HandlerOptions options);

  // Answers one request. GET, POST, PATCH and DELETE are routed; OPTIONS answers the
  // pre-flight; any other method 501. The body is read through `read_body` only for a
  // routed request other than "/" and "/ui...". Never throws.
  HttpAnswer handle(const HttpRequest& request, const BodyReader& read_body);

  // The refusal of a routed request's body framing, known from its headers alone: 411 for
  // a body without a length, 400 for a Content-Length that is no number, 413 "request too
  // large" above max_body. nullopt when the body may be read (or is not routed).
  std::optional<HttpAnswer> refuse_body(const HttpRequest& request) const;

  // Whether an Authorization header value (nullopt: none sent) is "Bearer " and the token,
  // the whole value compared in constant time; a value holding a control character never is.
  bool authorized(const std::optional<std::string>& authorization) const;

  // Whether a request is answered without reading its body and without the token: the
  // pre-flight (OPTIONS), GET "/" and GET of "/ui" and below. `target` is raw.
  static bool is_public(std::string_view method, std::string_view target);

  // The answer of a refusal: {"error": text} with the JSON headers.
  static HttpAnswer error(int status, const std::string& text);
  // A JSON answer with Content-Type, Cache-Control "no-store" and the three CORS headers.
  static HttpAnswer json(int status, const Json& payload);
  // The same for a payload already written as JSON text.
  static HttpAnswer json_text(int status, std::string body);

 private:
  HttpAnswer _route(const HttpRequest& request, const BodyReader& read_body);
  // Reads the body (`_drain`): none without Content-Length; 413 above max_body without
  // reading it; 411 for a body without a length; 400 for a Content-Length that is no number.
  std::string _drain(const HttpRequest& request, const BodyReader& read_body);
  bool _authed(const HttpRequest& request) const;
  HttpAnswer _static(const std::string& path) const;
  Json routed(ApiCall& call);

  ApiRoutes& routes_;
  HandlerOptions options_;
  const std::string expected_;  // "Bearer " and the token
  http::StaticFiles static_;
  std::atomic<int> slow_running_{0};
};

}  // namespace qm
