#include "engine/service/http/http_handler.h"

#include <openssl/crypto.h>

#include "common/log.h"
#include "engine/service/api_error.h"
#include "engine/service/http/http_bounds.h"

namespace qm {
namespace {

const Logger& log() {
  static const Logger logger("quillmoor.api");
  return logger;
}

const std::pair<std::string, std::string> CORS_HEADERS[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Authorization, Content-Type"},
};

void add_cors(HttpAnswer& answer) {
  for (const auto& h : CORS_HEADERS) answer.headers.push_back(h);
}

bool routed_method(std::string_view m) { return m == "GET" || m == "POST" || m == "PATCH" || m == "DELETE"; }

// GET paths answered without the body and the token: the page's files and the route list.
bool is_static(const std::string& path) { return path == "/ui" || path.rfind("/ui/", 0) == 0; }

// A Content-Length value: only decimal digits (at most 18 of them).
std::optional<size_t> parse_length(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// Whether the request announced body bytes that have not been read.
bool announces_body(const HttpRequest& request) {
  if (request.transfer_encoding) return true;
  if (!request.content_length || request.content_length->empty()) return false;
  auto n = parse_length(*request.content_length);
  return !n || *n > 0;
}

// Why a body cannot be read, from the headers alone: (status, text), or nullopt.
std::optional<std::pair<int, std::string>> framing_refusal(const HttpRequest& request, size_t max_body) {
  if (request.transfer_encoding) return std::pair<int, std::string>(411, "the request body needs a Content-Length");
  if (!request.content_length || request.content_length->empty()) return std::nullopt;
  auto length = parse_length(*request.content_length);
  if (!length) return std::pair<int, std::string>(400, "bad Content-Length");
  if (*length > max_body) return std::pair<int, std::string>(413, "request too large");
  return std::nullopt;
}

// Holds one of the slots for slow routes while it lives.
class SlowSlot {
 public:
  SlowSlot(std::atomic<int>& running, int limit) : running_(running) {
    taken_ = running_.fetch_add(1) < limit;
    if (!taken_) running_.fetch_sub(1);
  }
  ~SlowSlot() {
    if (taken_) running_.fetch_sub(1);
  }
  SlowSlot(const SlowSlot&) = delete;
  SlowSlot& operator=(const SlowSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int>& running_;
  bool taken_ = false;
};

}  // namespace

std::string HttpAnswer::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return "";
}

Json parse_body(const std::string& body) {
  if (body.empty()) return Json::object();
  // Nesting is bounded while parsing: a deeper value is refused before it exists, since
  // copying or walking it would recurse past the request thread's stack.
  struct TooDeep {};
  int depth = 0;
  auto bound = [&depth](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      if (++depth > http::MAX_JSON_DEPTH) throw TooDeep{};
    } else if (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end) {
      --depth;
    }
    return true;
  };
  Json parsed;
  try {
    parsed = Json::parse(body, bound);
  } catch (const Json::exception&) {
    throw ApiError(400, "body must be JSON");
  } catch (const TooDeep&) {
    throw ApiError(400, "body must be JSON");
  }
  if (!parsed.is_object()) throw ApiError(400, "body must be a JSON object");
  return parsed;
}

ApiHandler::ApiHandler(ApiRoutes& routes, HandlerOptions options)
    : routes_(routes),
      options_(std::move(options)),
      expected_("Bearer " + options_.token),
      static_(options_.webui_dir) {}

HttpAnswer ApiHandler::json(int status, const Json& payload) { return json_text(status, text::dump(payload)); }

HttpAnswer ApiHandler::json_text(int status, std::string body) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  answer.headers.emplace_back("Cache-Control", "no-store");
  add_cors(answer);
  return answer;
}

HttpAnswer ApiHandler::error(int status, const std::string& text) {
  Json body = Json::object();
  body["error"] = text;
  return json(status, body);
}

HttpAnswer ApiHandler::handle(const HttpRequest& request, const BodyReader& read_body) {
  bool body_pending = announces_body(request);
  HttpAnswer answer;
  if (request.method == "OPTIONS") {
    answer.status = 204;
    add_cors(answer);
  } else if (!routed_method(request.method)) {
    answer = error(501, "Unsupported method ('" + request.method + "')");
    answer.close = true;
  } else {
    // Only _route reads the body; it clears body_pending once it has.
    answer = _route(request, [&](size_t n) {
      body_pending = true;
      std::string body = read_body(n);
      body_pending = false;
      return body;
    });
  }
  // A body left unread would be taken for the next request: the connection ends instead.
  answer.close = answer.close || body_pending;
  return answer;
}

HttpAnswer ApiHandler::_route(const HttpRequest& request, const BodyReader& read_body) {
  http::Target target = http::split_target(request.target);
  if (request.method == "GET" && is_static(target.path)) return _static(target.path);
  if (request.method == "GET" && target.path == "/") {
    Json payload = Json::object();
    payload["app"] = "Quillmoor";
    payload["mode"] = routes_.mode();
    payload["routes"] = routes_.listing();
    return json(200, payload);
  }
  ApiCall call{request.method, target.path, std::move(target.query), {}};
  try {
    call.body = _drain(request, read_body);
    // Two token headers could be read two ways along the way; neither is taken.
    if (request.repeated_authorization) return error(400, "more than one Authorization header");
    if (!_authed(request)) return error(401, "invalid or missing token");
    if (auto body = routes_.ready_body(call)) return json_text(200, std::move(*body));
    return json(200, routed(call));
  } catch (const ApiError& e) {
    return error(e.status(), e.msg());
  } catch (const std::exception& e) {
    log().error(request.method + " " + call.path + " failed: " + failure_text(e));
    return error(500, failure_text(e));
  } catch (...) {
    log().error(request.method + " " + call.path + " failed: unknown failure");
    return error(500, "unknown failure");
  }
}

Json ApiHandler::routed(ApiCall& call) {
  if (!routes_.slow(call)) return routes_.dispatch(call);
  SlowSlot slot(slow_running_, options_.max_slow);
  if (!slot.taken()) throw ApiError(503, "too many slow requests at once — try again in a moment");
  return routes_.dispatch(call);
}

std::optional<HttpAnswer> ApiHandler::refuse_body(const HttpRequest& request) const {
  if (!routed_method(request.method)) return std::nullopt;
  if (auto refusal = framing_refusal(request, options_.max_body)) return error(refusal->first, refusal->second);
  return std::nullopt;
}

std::string ApiHandler::_drain(const HttpRequest& request, const BodyReader& read_body) {
  if (auto refusal = framing_refusal(request, options_.max_body)) throw ApiError(refusal->first, refusal->second);
  if (!request.content_length || request.content_length->empty()) return "";
  size_t length = *parse_length(*request.content_length);
  if (length == 0) return "";
  try {
    return read_body(length);
  } catch (const ApiError&) {
    throw;  // the reader's own refusal (a body too slow)
  } catch (const std::exception&) {
    throw ApiError(400, "the request body was cut short");
  }
}

bool ApiHandler::_authed(const HttpRequest& request) const { return authorized(request.authorization); }

bool ApiHandler::authorized(const std::optional<std::string>& authorization) const {
  if (options_.token.empty()) return false;
  // The header is cut or padded to the expected length and compared over all of it, so
  // the time taken tells nothing about how much of it was right; its length must match
  // too, so nothing may follow the token.
  std::string given = authorization.value_or("");
  bool plain = true;
  for (char c : given) plain &= !(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
  const bool same_length = given.size() == expected_.size();
  given.resize(expected_.size(), '\0');
  return (CRYPTO_memcmp(expected_.data(), given.data(), expected_.size()) == 0) & same_length & plain;
}

bool ApiHandler::is_public(std::string_view method, std::string_view target) {
  if (method == "OPTIONS") return true;
  if (method != "GET") return false;
  const std::string path = http::split_target(target.substr(0, target.find('?'))).path;
  return path == "/" || is_static(path);
}

HttpAnswer ApiHandler::_static(const std::string& path) const {
  http::StaticFile file = static_.get(path);
  if (file.status != 200) return error(file.status, file.error);
  HttpAnswer answer;
  answer.headers.emplace_back("Content-Type", file.content_type);
  answer.headers.emplace_back("Content-Security-Policy", std::string(http::PAGE_POLICY));
  add_cors(answer);
  answer.body = std::move(file.body);
  return answer;
}

}  // namespace qm
