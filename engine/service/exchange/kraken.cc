/*
 * Sends calls to the exchange and turns each answer into its `result` object or an exception.
 * public_call and private_call build the target and hand it to request, which spaces the attempts,
 * sends them, sorts the failures and repeats those worth it. A private call also passes a signing
 * step, which request runs once, after the first throttle wait, so retries send the same bytes.
 * The last start time and the last nonce are kept in the client without a lock, so calls must not
 * overlap. The free functions check the base address, pick settings by build and judge whether an
 * error answer proves an order was refused.
 */
#include "engine/service/exchange/kraken.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/core/errors.h"
#include "common/log.h"
#include "common/text/number_text.h"
#include "common/base64.h"

namespace qm {
namespace kraken {
namespace {

constexpr std::string_view BAD_URL =
    "exchange base address must be https://host[:port], or http://host[:port] on this "
    "computer (localhost, 127.x.x.x or [::1]), with nothing after the port";

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ipv4_loopback(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  bool first_is_127 = false;
  // `<=` lets the loop see the empty part after a trailing dot, so "127.0.0.1." is refused.
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    std::string_view part = host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!is_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    if (parts == 0) first_is_127 = part == "127";
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4 && first_is_127;
}

bool is_loopback(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "localhost" || lower == "::1" || is_ipv4_loopback(lower);
}

// '@', '/', '?' and '#' are left out, which is how parse_base_url refuses user info, paths and
// queries in the host. A colon counts only inside brackets, as part of an IPv6 address.
bool host_char(char c, bool bracketed) {
  bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || c == '-' || c == '.' || (bracketed && c == ':');
}

}  // namespace

std::string_view exchange_pair(std::string_view pair) {
  for (const auto& p : PAIR_MAP)
    if (p.pair == pair) return p.exchange;
  throw ValueError("unknown pair " + std::string(pair));
}

std::string public_target(std::string_view name, const Fields& fields) {
  std::string target = "/" + std::string(API_VERSION) + "/public/" + std::string(name);
  if (!fields.empty()) target += "?" + form_encode(fields);
  return target;
}

// private_call both sends and signs this string, so the two cannot differ.
std::string private_path(std::string_view name) {
  return "/" + std::string(API_VERSION) + "/private/" + std::string(name);
}

BaseUrl parse_base_url(std::string_view url) {
  BaseUrl out;
  std::string_view rest;
  if (url.substr(0, 8) == "https://") {
    out.https = true;
    out.port = 443;
    rest = url.substr(8);
  } else if (url.substr(0, 7) == "http://") {
    out.https = false;
    out.port = 80;
    rest = url.substr(7);
  } else {
    throw ValueError(std::string(BAD_URL));
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host = rest, port;
  bool bracketed = false;
  // Brackets are handled first because the address has colons of its own: "[::1]:8080" gives host
  // "::1" and port "8080".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) throw ValueError(std::string(BAD_URL));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ValueError(std::string(BAD_URL));
      port = after.substr(1);
      if (port.empty()) throw ValueError(std::string(BAD_URL));
    }
    bracketed = true;
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so "a:b:80" leaves "b:80" as the port, which the digit check
    // refuses.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) throw ValueError(std::string(BAD_URL));
  }
  if (host.empty() || !std::all_of(host.begin(), host.end(), [&](char c) { return host_char(c, bracketed); }))
    throw ValueError(std::string(BAD_URL));
  if (!port.empty()) {
    // Five digits at most keep stoi within int; 99999 gets past this and fails the range check
    // below.
    if (!is_digits(port) || port.size() > 5) throw ValueError(std::string(BAD_URL));
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) throw ValueError(std::string(BAD_URL));
    out.port = p;
  }
  out.host = std::string(host);
  // Plain http would carry the API key unencrypted, so it is allowed only to this computer.
  if (!out.https && !is_loopback(out.host)) throw ValueError(std::string(BAD_URL));
  out.text = std::string(url.substr(0, url.size() - (url.back() == '/' ? 1 : 0)));
  return out;
}

std::string base_url_for_build(bool developer_build, const char* variable_value) {
  if (!developer_build || variable_value == nullptr || *variable_value == '\0') return std::string(API_URL);
  return parse_base_url(variable_value).text;
}

std::string base_url_from_environment(bool developer_build) {
  return base_url_for_build(developer_build, std::getenv(std::string(URL_VARIABLE).c_str()));
}

}  // namespace kraken

Market market_of(std::string_view base_url) {
  if (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Compares text, not meaning: API_URL with ":443" added counts as Market::test.
  return base_url == kraken::API_URL ? Market::kraken : Market::test;
}

std::string_view market_word(Market market) { return market == Market::kraken ? "kraken" : "test"; }

namespace kraken {
double first_backoff_for_build(bool developer_build, const char* variable_value) {
  constexpr double DEFAULT = 2.0;
  if (!developer_build || variable_value == nullptr || *variable_value == '\0') return DEFAULT;
  std::optional<double> s = text::parse_double(variable_value);
  if (!s || !std::isfinite(*s) || *s <= 0 || *s > 3600)
    throw ValueError(std::string(BACKOFF_VARIABLE) + " must be a number of seconds above 0 and up to 3600");
  return *s;
}

double first_backoff_from_environment(bool developer_build) {
  return first_backoff_for_build(developer_build, std::getenv(std::string(BACKOFF_VARIABLE).c_str()));
}

bool definite_refusal(const std::vector<std::string>& errors, bool first_attempt) {
  auto named = [](std::string_view e, std::string_view name) {
    // Matches the whole text or the name followed by ':', so "EAPI:Invalid key:x" counts and
    // "EAPI:Invalid keys" does not.
    return e.substr(0, name.size()) == name && (e.size() == name.size() || e[name.size()] == ':');
  };
  auto refusal = [&](std::string_view e) {
    if (e.rfind("EOrder:", 0) == 0 || e.rfind("EFunding:", 0) == 0) return true;
    if (e.find("Rate limit") != std::string_view::npos || e.find("Throttled") != std::string_view::npos)
      return true;
    for (std::string_view name : {"EGeneral:Invalid arguments", "EGeneral:Permission denied",
                                  "EAPI:Invalid key", "EAPI:Invalid signature"})
      if (named(e, name)) return true;
    return first_attempt && named(e, "EAPI:Invalid nonce");
  };
  // One doubtful text makes the whole answer doubtful. all_of is true for an empty list, hence the
  // first test.
  return !errors.empty() && std::all_of(errors.begin(), errors.end(), refusal);
}

std::string volume_text(double volume) { return text::fixed_trim(volume, 8); }

std::string price_text(double price) { return text::fixed_trim(price, 10); }

}  // namespace kraken

namespace {

const Logger LOG("quillmoor.kraken");

bool retry_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// The key goes into a header line, which a line break would split. Bytes above 127 fail one of the
// two comparisons whether char is signed or not.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

KrakenSpot::KrakenSpot(KrakenOptions options)
    : options_(std::move(options)), clock_(options_.clock ? options_.clock : &SystemClock::instance()) {
  // isfinite catches NaN, for which both range comparisons are false. A gap of 0 turns the spacing
  // off.
  if (!std::isfinite(options_.min_gap_s) || options_.min_gap_s < 0 || options_.min_gap_s > 3600)
    throw ValueError("min_gap_s must be between 0 and 3600 seconds");
  if (!std::isfinite(options_.first_backoff_s) || options_.first_backoff_s < 0 || options_.first_backoff_s > 3600)
    throw ValueError("first_backoff_s must be between 0 and 3600 seconds");
  kraken::BaseUrl base = kraken::parse_base_url(options_.base_url);
  options_.base_url = base.text;
  HttpOptions http;
  http.timeout = options_.timeout;
  http.ca_file = options_.ca_file;
  http.ca_dir = options_.ca_dir;
  http.max_answer_bytes = options_.max_answer_bytes;
  http_ = std::make_unique<HttpClient>(base.https, base.host, base.port, std::move(http));
}

KrakenSpot::~KrakenSpot() = default;

namespace {

KrakenStopped stopped_before(const std::string& target) {
  return KrakenStopped(target + " not sent: shutting down");
}

}  // namespace

void KrakenSpot::throttle(const std::string& target) {
  const StopSignal* stop = options_.stop;
  if (stop && stop->requested()) throw stopped_before(target);
  if (last_start_) {
    // The gap runs from start to start: with 1.1 s and a previous start 0.4 s ago, the wait is 0.7
    // s. The monotonic clock keeps changes to the wall time out of it.
    double wait = options_.min_gap_s - (clock_->monotonic() - *last_start_);
    if (wait > 0) {
      if (!stop) clock_->sleep(wait);
      else if (!clock_->sleep_unless(wait, *stop)) throw stopped_before(target);
    }
  }
  last_start_ = clock_->monotonic();
}

void KrakenSpot::pause_before_retry(const std::string& target, double seconds) {
  if (!options_.stop) {
    clock_->sleep(seconds);
  } else if (!clock_->sleep_unless(seconds, *options_.stop)) {
    throw KrakenStopped(target + " not retried: shutting down");
  }
}

int64_t KrakenSpot::next_nonce() {
  // The later of one more than the last nonce and the time in milliseconds: nonces rise
  // within this client, and a client made later with the same key does not leave this
  // one behind for good.
  double ms = std::floor(clock_->now() * 1000.0);
  // The bounds keep the cast within int64_t; a clock value outside them counts as 0, and the nonce
  // then just rises by one.
  int64_t now_ms = (std::isfinite(ms) && ms > 0 && ms < 9.0e15) ? static_cast<int64_t>(ms) : 0;
  // Two first calls in millisecond 5000 get 5000 and 5001; if the clock then falls back to 4000,
  // the next gets 5002.
  nonce_ = std::max(nonce_ + 1, now_ms);
  return nonce_;
}

Json KrakenSpot::request(const std::string& method, const std::string& target, std::string body,
                         HttpHeaders headers, int retries, Repeat repeat, const Finish& finish) {
  const bool cautious = repeat == Repeat::proven_unsent;
  if (options_.one_shot || retries < 0) retries = 0;
  HttpHeaders& all = headers;
  all.emplace_back("User-Agent", std::string(kraken::USER_AGENT));
  std::string content_type = method == "POST" ? "application/x-www-form-urlencoded" : "";
  double backoff = options_.first_backoff_s;
  for (int attempt = 0;; ++attempt) {
    bool last = attempt >= retries;
    auto retry = [&](const std::string& what) {
      LOG.warning("kraken " + target + " " + what + " — retry in " + text::fixed(backoff, 0) + "s");
      pause_before_retry(target, backoff);
      // From 2 s the waits are 2, 4, 8 and 16. The cap is 30, or the first wait when that is
      // longer, so 60 stays 60.
      backoff = std::min(backoff * 2, std::max(30.0, options_.first_backoff_s));
    };
    // Comes before `finish`, so a stop here uses up no nonce. Each retry passes through it too,
    // after its own back-off.
    throttle(target);
    // A second run would add another nonce field and a second pair of API headers.
    if (attempt == 0 && finish) finish(body, all);
    HttpResult r = http_->send(method, target, all, body, content_type);
    // The failures after which the exchange may have carried out the call.
    auto unknown = [&](const std::string& message) -> KrakenError {
      // Thrown here, not returned: the return type is KrakenError by value, which would slice off
      // the derived type that marks the outcome as unknown.
      if (cautious) throw KrakenOutcomeUnknown(message);
      return KrakenError(message);
    };
    if (r.kind == HttpResult::Kind::too_large) throw unknown("bad answer on " + target + ": " + r.error);
    // Not repeated, and a plain KrakenError even for an order: a TLS failure counts as a call not
    // carried out.
    if (r.kind == HttpResult::Kind::tls) throw KrakenError("network error on " + target + ": " + r.error);
    if (r.kind == HttpResult::Kind::network) {
      // maybe_sent splits the cases: an order that never left can be repeated, one that may have
      // left cannot. Other calls are repeated either way.
      if (cautious && r.maybe_sent) throw KrakenOutcomeUnknown("network error on " + target + ": " + r.error);
      if (!last) {
        retry("network error " + r.error);
        continue;
      }
      throw KrakenError("network error on " + target + ": " + r.error);
    }
    if (r.status < 200 || r.status >= 300) {
      std::string message = "HTTP " + std::to_string(r.status) + " on " + target;
      // Stands before the retry test, so for an order 429 is the only status repeated.
      if (cautious && r.status >= 500) throw KrakenOutcomeUnknown(message);
      if (!last && retry_status(r.status)) {
        retry("HTTP " + std::to_string(r.status));
        continue;
      }
      throw KrakenError(message);
    }
    Json doc;
    try {
      doc = text::parse(r.body);
    } catch (const std::exception&) {
      throw unknown("bad answer on " + target + ": not JSON");
    }
    if (!doc.is_object()) throw unknown("bad answer on " + target + ": not a JSON object");
    if (doc.contains("error") && !doc["error"].is_null()) {
      const Json& errors = doc["error"];
      if (!errors.is_array()) throw KrakenError("bad answer on " + target + ": error is not a list");
      if (!errors.empty()) {
        std::string joined;
        std::vector<std::string> texts;
        for (const auto& e : errors) {
          // definite_refusal has to judge the texts one by one, so they are kept apart as well as
          // joined for the message.
          texts.push_back(text::value_text(e));
          if (!joined.empty()) joined += "; ";
          joined += texts.back();
        }
        bool limited = joined.find("Rate limit") != std::string::npos ||
                       joined.find("Throttled") != std::string::npos;
        if (limited && !last) {
          retry("rate limited");
          continue;
        }
        // Only a definite refusal proves the order was not taken; an internal error or a
        // repeat whose nonce the exchange already saw may follow a placed order.
        if (cautious && !kraken::definite_refusal(texts, attempt == 0)) throw KrakenOutcomeUnknown(joined);
        throw KrakenError(joined);
      }
    }
    if (!doc.contains("result") || doc["result"].is_null()) return Json::object();
    if (!doc["result"].is_object()) throw unknown("bad answer on " + target + ": result is not an object");
    return std::move(doc["result"]);
  }
}

Json KrakenSpot::public_call(std::string_view name, const kraken::Fields& fields, int retries) {
  return request("GET", kraken::public_target(name, fields), "", {}, retries);
}

Json KrakenSpot::private_call(std::string_view name, kraken::Fields fields, int retries, Repeat repeat) {
  // These checks come before request, so a bad pair costs no wait, nonce or network call, and
  // their messages do not quote it.
  if (!options_.key || options_.key->empty() || !options_.secret || options_.secret->empty())
    throw KrakenError("private call without API key/secret");
  if (!visible_ascii(*options_.key)) throw KrakenError("API key holds blanks or control characters");
  auto secret = base64_decode(*options_.secret);
  if (!secret) throw KrakenError("API secret is not valid base64");
  const std::string path = kraken::private_path(name);
  // The nonce is taken when the call is about to leave, not before the throttle's wait.
  auto sign = [&](std::string& body, HttpHeaders& headers) {
    const std::string nonce = std::to_string(next_nonce());
    fields.emplace_back("nonce", nonce);
    // The signature covers the nonce and this exact body, so the nonce must be among the fields
    // before encoding and the body must not change after signing.
    body = kraken::form_encode(fields);
    headers.emplace_back("API-Key", *options_.key);
    headers.emplace_back("API-Sign", kraken::signature(*secret, path, nonce, body));
  };
  return request("POST", path, "", {}, retries, repeat, sign);
}

// The exception leaves the constructor, so no object of this class ever exists.
KrakenFutures::KrakenFutures() {
  throw KrakenError(
      "Kraken futures live trading is not wired yet: the US product (Kraken Derivatives US / "
      "Bitnomial) has no confirmed public API. Use the simulator's futures mode, or spot for live.");
}

}  // namespace qm
