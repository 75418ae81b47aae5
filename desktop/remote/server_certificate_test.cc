/*
 * Makes a throwaway certificate with the openssl tool and takes it through the conversion from
 * one-line base64 DER to PEM, then through saving and removing the file under a data folder. The
 * steps of the first test build on each other, since the rejected save and the removal both need
 * the file from the good save. The second test needs no files and checks which host is taken from
 * a server address.
 */
#include "desktop/remote/server_certificate.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <gtest/gtest.h>

#include "desktop/remote/child_process.h"
#include "common/testing/temp_dir.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ServerCertificate, OnlyOneWellFormedCertificateIsKept) {
  qm::testing::TempDir t;
  // -w0 keeps the base64 on one line with no newline at the end, so the text can be used as it is
  // and an added newline counts as a malformed value below.
  auto made = run_child({"sh",
                         {"-c", "cd '" + t.path().string() +
                                    "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                                    "-subj /CN=x -keyout k.pem -out c.pem 2>/dev/null && openssl x509 -in c.pem "
                                    "-outform DER | base64 -w0"}},
                        Stream::null_device(), Stream::captured(), Stream::captured());
  ASSERT_TRUE(made.ok()) << made.err;
  const std::string b64 = made.out;
  std::ifstream f(t.path() / "c.pem");
  const std::string pem(std::istreambuf_iterator<char>(f), {});
  EXPECT_EQ(certificate_pem(b64), pem);

  // "aGVsbG8=" is valid base64 for "hello" but no certificate. Cutting four characters leaves
  // whole base64 groups around a DER structure that ends too early.
  for (const std::string& bad : {std::string(""), std::string("aGVsbG8="), b64.substr(0, b64.size() - 4),
                                 b64 + "AAAA", " " + b64, b64 + "\n", std::string("====")})
    EXPECT_EQ(certificate_pem(bad), std::nullopt) << bad;

  fs::path data = t.path() / "data";
  ASSERT_EQ(save_server_certificate(data, b64), std::nullopt);
  std::ifstream saved(server_cert_path(data));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), pem);
  // The mask drops the set-id and sticky bits, so just the nine access bits are compared.
  EXPECT_EQ(fs::status(server_cert_path(data)).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(save_server_certificate(data, "not base64!"), "the server's certificate isn't readable");
  EXPECT_TRUE(fs::exists(server_cert_path(data)));  // a bad value replaces nothing
  ASSERT_EQ(save_server_certificate(data, std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(server_cert_path(data)));  // a domain's install trusts no certificate of ours
}

}  // namespace
}  // namespace qm::desktop

TEST(ServerCertificate, TheWindowTrustsItForTheHostOfTheServersHttpsAddressAlone) {
  // A port or path is cut off, while a user part makes the whole address count as having no host.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://203.0.113.10", "203.0.113.10"},
      {"https://203.0.113.10:8443/paper", "203.0.113.10"},
      {"https://bots.example.org/", "bots.example.org"},
      {"http://203.0.113.10", std::nullopt},
      {"https://", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://user@203.0.113.10", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(qm::desktop::https_host(url), host) << url;
}
