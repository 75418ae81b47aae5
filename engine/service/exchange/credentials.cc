/*
 * Finds, checks, stores, masks and deletes one exchange key pair. A complete pair from a
 * developer's environment wins over the JSON file, both when loading and when reporting status.
 * Saving trims the input, tests its shape, tries it against the exchange and only then writes, so
 * a rejected pair leaves the stored file as it was. Saving and clearing both answer with "ok" plus
 * a freshly read status record, which carries the key masked and the secret not at all.
 */
#include "engine/service/exchange/credentials.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "engine/core/errors.h"
#include "common/text/number_text.h"
#include "engine/service/api_error.h"
#include "common/base64.h"
#include "engine/service/exchange/key_permissions.h"
#include "common/user_files/file_names.h"

namespace fs = std::filesystem;

namespace qm {
namespace {

// Both variables must be non-empty: with only one set, the result is nullopt and callers go on to
// the file, so a key is never paired with a secret from elsewhere.
std::optional<KeyPair> env_pair(const KeyEnv& env) {
  if (!env.developer) return std::nullopt;
  auto key = env.nonempty(std::string(KEY_VARIABLE));
  auto secret = env.nonempty(std::string(SECRET_VARIABLE));
  if (!key || !secret) return std::nullopt;
  return KeyPair{*key, *secret};
}

// The key file as a JSON object, or nullopt when it cannot be read or parsed. Parser errors
// are dropped here on purpose: their texts quote the file, and the file holds the secret.
std::optional<Json> read_key_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  Json j = Json::parse(s.str(), nullptr, /*allow_exceptions=*/false);
  // An empty file ends here too, since empty text does not parse as JSON.
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing member and one of another type both come back as "", which credentials_status counts
// as not configured instead of failing.
std::string text_member(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Json status_record(bool configured, const std::string& backend, const std::string& masked,
                   const std::optional<std::string>& error = std::nullopt) {
  Json j = Json::object();
  j["configured"] = configured;
  j["backend"] = backend;
  j["key_masked"] = masked;
  if (error) j["error"] = *error;
  return j;
}

bool contains_nocase(const std::string& text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    // The casts matter: tolower is undefined for negative values, which a plain char holds for
    // non-ASCII bytes where char is signed.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

bool env_credentials_allowed(const KeyEnv& env) { return env.developer; }

fs::path credentials_dir(const KeyEnv& env) { return settings_dir_path(env); }

fs::path credentials_path(const KeyEnv& env) { return config_dir(env) / files::CREDENTIALS; }

std::optional<KeyPair> load_credentials(const KeyEnv& env) {
  if (auto pair = env_pair(env)) return pair;
  fs::path path = credentials_dir(env) / files::CREDENTIALS;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  auto j = read_key_file(path);
  // Throwing keeps a damaged file apart from an absent one, which returned nullopt above.
  if (!j) throw ValueError(std::string(CREDENTIALS_UNREADABLE));
  auto key = j->find("key");
  auto secret = j->find("secret");
  if (key == j->end() || secret == j->end() || !key->is_string() || !secret->is_string())
    throw ValueError(std::string(CREDENTIALS_UNREADABLE));
  return KeyPair{key->get<std::string>(), secret->get<std::string>()};
}

std::string mask_key(const std::string& key) {
  // Counted in characters, not bytes, so that a multi-byte character is never cut.
  std::vector<std::string> chars;
  for (size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    // The lead byte gives the UTF-8 length: 0xC3 >> 5 is 0x6, so two bytes. A stray continuation
    // byte counts as one character, so the loop always advances.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // A sequence cut off at the end of the string is clamped to the bytes that remain.
    n = std::min(n, key.size() - i);
    chars.push_back(key.substr(i, n));
    i += n;
  }
  if (chars.empty()) return "";
  // Showing four characters at each end of a short key would reveal nearly all of it. Ten
  // characters give just the ellipsis; the eleven of "ABCDEFGHIJK" give "ABCD…HIJK", hiding three.
  if (chars.size() <= 10) return "…";
  std::string out;
  for (size_t i = 0; i < 4; ++i) out += chars[i];
  out += "…";
  for (size_t i = chars.size() - 4; i < chars.size(); ++i) out += chars[i];
  return out;
}

Json credentials_status(const KeyEnv& env) {
  if (auto pair = env_pair(env)) return status_record(true, "environment", mask_key(pair->key));
  fs::path path = credentials_path(env);
  std::error_code ec;
  if (!fs::exists(path, ec)) return status_record(false, "file", "");
  auto j = read_key_file(path);
  if (!j) return status_record(false, "file", "", "credentials file unreadable");
  std::string key = text_member(*j, "key");
  std::string secret = text_member(*j, "secret");
  // Half a pair reports configured as false, yet the masked key is still shown.
  return status_record(!key.empty() && !secret.empty(), "file", mask_key(key));
}

KrakenOptions verify_options(const std::string& key, const std::string& secret, KrakenOptions base) {
  base.key = key;
  base.secret = secret;
  base.timeout = 10.0;
  base.one_shot = true;
  return base;
}

// Makes two calls because a key may be allowed to read balances but not orders. The order list is
// thrown away; only whether the call succeeds counts.
Balances verify(const std::string& key, const std::string& secret, KrakenOptions base) {
  KrakenSpot client(verify_options(key, secret, std::move(base)));
  Balances balances = client.balance();
  try {
    client.open_orders_all();
  } catch (const std::exception& e) {
    if (contains_nocase(e.what(), "permission"))
      throw KrakenError("the key can't read orders — turn on " + key_permissions_text());
    // A bare throw passes on the original exception with its type intact, for failures unrelated
    // to permissions.
    throw;
  }
  return balances;
}

Balances verify(const std::string& key, const std::string& secret) {
  KrakenOptions base;
  base.base_url = kraken::base_url_from_environment(!packaged());
  return verify(key, secret, std::move(base));
}

Json save_credentials(const std::string& key_in, const std::string& secret_in, const KeyCheck& check,
                      const KeyEnv& env) {
  std::string key = trim_blank(key_in);
  std::string secret = trim_blank(secret_in);
  if (key.empty() || secret.empty())
    throw ApiError(400, "both the API key and the private key (secret) are required");
  // Tests only that the text decodes; the decoded bytes are dropped and the secret is stored as
  // entered, minus surrounding blanks.
  if (!base64_decode(secret))
    throw ApiError(400,
                   "the private key doesn't look right — copy it again from Kraken (it is the long base64 "
                   "'Private key', not the API key)");
  Balances balances;
  try {
    // A supplied check replaces the real exchange call. Any std::exception from either, network
    // failures included, becomes a 400.
    balances = check ? check(key, secret) : verify(key, secret);
  } catch (const std::exception& e) {
    throw ApiError(400, std::string("Kraken rejected the key: ") + e.what() + "  (it needs " +
                            key_permissions_text() + ")");
  }
  Json file = Json::object();
  file["key"] = key;
  file["secret"] = secret;
  // {"key": "...", "secret": "..."}: one blank after each colon and the comma, no newline.
  std::string text = "{\"key\": " + text::dump(file["key"]) + ", \"secret\": " + text::dump(file["secret"]) + "}";
  write_private(credentials_path(env), text);

  std::optional<double> usd;
  // The outer loop sets the preference: "USD" is used only if no "ZUSD" entry exists, whatever the
  // order of the balances. With neither, the reported balance is 0.
  for (const char* name : {"ZUSD", "USD"}) {
    for (const auto& [asset, amount] : balances)
      if (!usd && asset == name) usd = amount;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["usd_balance"] = text::round_to(usd.value_or(0.0), 2);
  // Read back after the write, so a developer's environment pair is what gets reported here if one
  // is set.
  Json status = credentials_status(env);
  for (auto& [k, v] : status.items()) out[k] = v;
  return out;
}

Json clear_credentials(const KeyEnv& env) {
  fs::path path = credentials_path(env);
  std::error_code ec;
  fs::remove(path, ec);
  // A file that is already gone counts as cleared, so clearing twice succeeds.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::runtime_error("could not delete " + path.string() + ": " + ec.message());
  Json out = Json::object();
  out["ok"] = true;
  // Can still say configured after the deletion, when the pair comes from the environment.
  Json status = credentials_status(env);
  for (auto& [k, v] : status.items()) out[k] = v;
  return out;
}

}  // namespace qm
