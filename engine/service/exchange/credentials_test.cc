// The exchange key file: loading, status, masking, saving after the check, clearing, and a
// broken file that must not leak its bytes.
#include "engine/service/exchange/credentials.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/errors.h"
#include "common/testing/temp_dir.h"
#include "engine/service/api_error.h"

namespace fs = std::filesystem;

namespace qm {
namespace {

const std::string SECRET = "c2QomdN4YPJ5tQBu";  // base64 of "secret-bytes"

// Each test gets its own temporary HOME and a map that stands in for the process environment, so a
// test does not depend on the settings of the user who runs it. `tmp` comes before `vars` because
// members initialise in that order and HOME is taken from it.
struct CredentialsTest : ::testing::Test {
  testing::TempDir tmp;
  std::map<std::string, std::string> vars{{"HOME", tmp.path().string()}};
  // The lambda captures `this` and looks in `vars` at each call, so a change to the map shows up
  // even in a KeyEnv built earlier. With `developer` false it plays the packaged program.
  KeyEnv env(bool developer = true) {
    KeyEnv e;
    e.developer = developer;
    e.var = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return e;
  }
  fs::path file() { return tmp.path() / ".quillmoor" / "credentials.json"; }
  // Creates the folder first, since an ofstream does not. The temporary stream is closed at the
  // end of its statement, so the text is in the file before the code under test reads it.
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file()) << text;
  }
  std::string slurp() {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static KeyCheck balances(Balances b) {
    return [b](const std::string&, const std::string&) { return b; };
  }
};

// Catches ApiError alone: another exception type leaves the helper and fails the test. `status` is
// written only on an ApiError, so without one it keeps its earlier value.
std::string api_error(const std::function<void()>& f, int* status = nullptr) {
  try {
    f();
  } catch (const ApiError& e) {
    if (status) *status = e.status();
    return e.what();
  }
  return "(no error)";
}

TEST_F(CredentialsTest, MaskKeepsFourCharactersEachSideOfLongKeysOnly) {
  EXPECT_EQ(mask_key(""), "");
  EXPECT_EQ(mask_key("a"), "…");
  // The border case: showing 4 + 4 of ten characters would hide only two, so nothing is shown.
  // Eleven characters hide the middle three.
  EXPECT_EQ(mask_key("0123456789"), "…");
  EXPECT_EQ(mask_key("0123456789A"), "0123…789A");
  // Each é takes two bytes in UTF-8, so this fails if lengths are counted in bytes: four bytes
  // would show only two letters.
  EXPECT_EQ(mask_key("ééééééééééé"), "éééé…éééé");
}

TEST_F(CredentialsTest, LoadPrefersADeveloperEnvironmentPairThenTheFile) {
  EXPECT_EQ(load_credentials(env()), std::nullopt);
  write(R"({"key": "filekey", "secret": "filesecret"})");
  EXPECT_EQ(load_credentials(env()), (KeyPair{"filekey", "filesecret"}));

  vars["KRAKEN_API_KEY"] = "envkey";  // alone: ignored
  EXPECT_EQ(load_credentials(env()), (KeyPair{"filekey", "filesecret"}));
  vars["KRAKEN_API_SECRET"] = "envsecret";
  EXPECT_EQ(load_credentials(env()), (KeyPair{"envkey", "envsecret"}));
  EXPECT_EQ(load_credentials(env(false)), (KeyPair{"filekey", "filesecret"}));
  EXPECT_TRUE(env_credentials_allowed(env()));
  EXPECT_FALSE(env_credentials_allowed(env(false)));
}

TEST_F(CredentialsTest, ABrokenKeyFileFailsWithAFixedMessageThatQuotesNoneOfIt) {
  // In turn: JSON cut off, a missing secret, a secret that is a number, a list in place of an
  // object, and text that is not JSON. Three of them hold a marker that a parser's own message
  // could repeat.
  for (std::string text : {R"({"key": "k", "secret": "TOPSECRETVALUE)", R"({"key": "k"})",
                           R"({"key": "k", "secret": 5})", R"(["TOPSECRETVALUE"])", "TOPSECRETVALUE"}) {
    write(text);
    try {
      load_credentials(env());
      ADD_FAILURE() << "no error for " << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), CREDENTIALS_UNREADABLE) << text;
    }
    EXPECT_EQ(credentials_status(env())["configured"], false) << text;
  }
  // The status names a file it cannot parse; one without a secret is only not configured.
  write(R"({"key": "k", "secret": "TOPSECRETVALUE)");
  EXPECT_EQ(credentials_status(env()),
            Json::parse(R"({"configured":false,"backend":"file","key_masked":"","error":"credentials file unreadable"})"));
  write(R"({"key": "k"})");
  EXPECT_EQ(credentials_status(env()), Json::parse(R"({"configured":false,"backend":"file","key_masked":"…"})"));
}

TEST_F(CredentialsTest, StatusOfFileAndEnvironment) {
  EXPECT_EQ(credentials_status(env()), Json::parse(R"({"configured":false,"backend":"file","key_masked":""})"));
  write(R"({"key": "ABCDEFGHIJKLMN", "secret": ""})");
  EXPECT_EQ(credentials_status(env()),
            Json::parse(R"({"configured":false,"backend":"file","key_masked":"ABCD…KLMN"})"));
  vars["KRAKEN_API_KEY"] = "0123456789xyz";
  vars["KRAKEN_API_SECRET"] = "s";
  EXPECT_EQ(credentials_status(env()),
            Json::parse(R"({"configured":true,"backend":"environment","key_masked":"0123…9xyz"})"));
  EXPECT_EQ(credentials_status(env(false))["backend"], "file");
}

TEST_F(CredentialsTest, SaveChecksTrimsWritesOwnerOnlyAndAnswersTheDollarBalance) {
  std::string seen_key, seen_secret;
  KeyCheck check = [&](const std::string& k, const std::string& s) {
    seen_key = k;
    seen_secret = s;
    // USD stands before ZUSD, so the 2.67 below shows that ZUSD is chosen by name and not by its
    // place in the list.
    return Balances{{"USD", 1.0}, {"ZUSD", 2.675}, {"XXBT", 0.5}};
  };
  Json reply = save_credentials("  APIKEY-0123456789 \n", "\t" + SECRET + " ", check, env(false));
  EXPECT_EQ(seen_key, "APIKEY-0123456789");
  EXPECT_EQ(seen_secret, SECRET);
  // 2.675 is 2.67499999... in binary: two decimals give 2.67.
  EXPECT_EQ(text::dump(reply),
            R"({"ok":true,"usd_balance":2.67,"configured":true,"backend":"file","key_masked":"APIK…6789"})");
  EXPECT_EQ(slurp(), R"({"key": "APIKEY-0123456789", "secret": ")" + SECRET + "\"}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file-type bits. 0600 lets only the owner read and write the file, which
  // holds the private key as plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 0.125 is exact in binary and so a true tie: ties to even give 0.12, where rounding half up
  // would give 0.13.
  EXPECT_EQ(save_credentials("k", SECRET, balances({{"USD", 0.125}}), env())["usd_balance"], 0.12);
  EXPECT_EQ(save_credentials("k", SECRET, balances({{"XXBT", 3.0}}), env())["usd_balance"], 0.0);
  // A developer build with a pair in the environment still says "environment".
  vars["KRAKEN_API_KEY"] = "0123456789xyz";
  vars["KRAKEN_API_SECRET"] = SECRET;
  EXPECT_EQ(save_credentials("k", SECRET, balances({}), env())["backend"], "environment");
}

TEST_F(CredentialsTest, SaveRefusesBadInputAndRejectedKeysWithoutWritingOrCallingOut) {
  bool called = false;
  KeyCheck check = [&](const std::string&, const std::string&) -> Balances {
    called = true;
    return {};
  };
  int status = 0;
  EXPECT_EQ(api_error([&] { save_credentials(" ", SECRET, check, env()); }, &status),
            "both the API key and the private key (secret) are required");
  EXPECT_EQ(status, 400);
  // A line break inside, which trimming the ends does not remove; padding after a complete group
  // of four; characters outside the alphabet; and 15 characters, which is no whole number of
  // groups.
  for (std::string bad : {"c2VjcmV0\nLWJ5dGVz", "c2QomdN4YPJ5tQBu=", "not base64!", "c2VjcmV0LWJ5dGV"})
    EXPECT_EQ(api_error([&] { save_credentials("k", bad, check, env()); }),
              "the private key doesn't look right — copy it again from Kraken (it is the long base64 "
              "'Private key', not the API key)")
        << bad;
  EXPECT_FALSE(called);

  KeyCheck refuse = [](const std::string&, const std::string&) -> Balances {
    throw KrakenError("EAPI:Invalid key");
  };
  EXPECT_EQ(api_error([&] { save_credentials("k", SECRET, refuse, env()); }, &status),
            "Kraken rejected the key: EAPI:Invalid key  (it needs Query (under Funds permissions), Query open "
            "orders & trades, Query closed orders & trades, Create & modify orders, Cancel & close orders)");
  EXPECT_EQ(status, 400);
  // Nothing earlier in this test wrote the file, so its absence shows that none of the refused
  // saves created it.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(CredentialsTest, ClearDeletesTheFileAndAMissingOneIsFine) {
  write(R"({"key": "k", "secret": "s"})");
  EXPECT_EQ(text::dump(clear_credentials(env())), R"({"ok":true,"configured":false,"backend":"file","key_masked":""})");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(clear_credentials(env())["ok"], true);
}

}  // namespace
}  // namespace qm
