// The user's exchange key pair: where the engine finds it (the key file credentials.json in
// the settings folder, or in a developer build two environment variables), the masked key
// status the HTTP interface shows, and saving a new pair after checking it with the
// exchange. The private key never leaves these functions except to the exchange client.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/text/json.h"
#include "common/user_files/key_files.h"
#include "engine/service/exchange/kraken.h"

namespace qm {

inline constexpr std::string_view KEY_VARIABLE = "KRAKEN_API_KEY";
inline constexpr std::string_view SECRET_VARIABLE = "KRAKEN_API_SECRET";

struct KeyPair {
  std::string key;
  std::string secret;  // standard base64
  bool operator==(const KeyPair&) const = default;
};

// True only in a developer build.
bool env_credentials_allowed(const KeyEnv& env = KeyEnv::process());

// The settings folder, computed only (config_dir creates it).
std::filesystem::path credentials_dir(const KeyEnv& env = KeyEnv::process());

// credentials.json in the settings folder (which config_dir creates).
std::filesystem::path credentials_path(const KeyEnv& env = KeyEnv::process());

// The key pair: in a developer build KRAKEN_API_KEY and KRAKEN_API_SECRET when both are
// set and not empty; else the key file's `key` and `secret` as stored; else nullopt. A key
// file that cannot be read, is not JSON or lacks either text fails with ValueError
// CREDENTIALS_UNREADABLE, which quotes nothing of the file.
std::optional<KeyPair> load_credentials(const KeyEnv& env = KeyEnv::process());
inline constexpr std::string_view CREDENTIALS_UNREADABLE =
    "the exchange key file (credentials.json) could not be read — save the key again";

// The key status record: configured, backend ("environment" or "file"), key_masked, and
// error "credentials file unreadable" only when the key file could not be read or parsed.
Json credentials_status(const KeyEnv& env = KeyEnv::process());

// Longer than 10 characters: the first 4, "…" and the last 4; 1 to 10 characters: "…";
// empty stays empty.
std::string mask_key(const std::string& key);

// Checks a key pair with the exchange and answers its balance map, or throws.
using KeyCheck = std::function<Balances(const std::string& key, const std::string& secret)>;

// The client options of the one-shot check: this pair, a 10-second time-out, one attempt
// per call; `base` gives the address, clock and trust store.
KrakenOptions verify_options(const std::string& key, const std::string& secret, KrakenOptions base = {});

// The one-shot check: Balance, then all open orders. An OpenOrders failure whose text
// contains "permission" (any case) becomes "the key can't read orders — turn on " and the
// permissions; other failures pass unchanged. `base` as for verify_options (the build's
// exchange address by default).
Balances verify(const std::string& key, const std::string& secret, KrakenOptions base);
Balances verify(const std::string& key, const std::string& secret);

// Saves a key pair after checking it (the one-shot check when `check` is empty). Both are
// trimmed. ApiError 400 for an empty value, a private key that is not strict base64, or a
// refusal by the check ("Kraken rejected the key: <why>  (it needs <permissions>)"); nothing
// is written then. Answers ok, usd_balance (ZUSD, else USD, else 0; two decimals, ties to
// even) and the key status record.
Json save_credentials(const std::string& key, const std::string& secret, const KeyCheck& check = {},
                      const KeyEnv& env = KeyEnv::process());

// Deletes the key file (a missing one is fine) and answers ok and the key status record.
// Other failures to delete throw.
Json clear_credentials(const KeyEnv& env = KeyEnv::process());

}  // namespace qm
