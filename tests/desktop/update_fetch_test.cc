// The updater's HTTPS client against local servers: plain http on loopback and https with a
// test certificate.
#include "desktop/core/update_fetch.h"

#include <gtest/gtest.h>

#include "desktop/core/update_error.h"
#include "tests/support/update_fixture.h"

namespace qm::desktop {
namespace {

using namespace qm::desktop::testing;

// Checks which addresses the updater accepts and how it downloads from them, using local http and
// https servers. parse_fetch_url is tested alone first; the later tests go through fetch_text and
// fetch_file, which share the size cap and the redirect rule. Refused fetches throw, and refusal()
// hands back the message so that its wording can be compared. Hit counters on the servers show
// which addresses were really asked.
TEST(UpdateFetchUrl, TakesHttpsAndLoopbackHttpOnlyWhereAllowed) {
  FetchUrl u = parse_fetch_url("https://releases.example:8443/q/latest.json?x=1", false);
  EXPECT_TRUE(u.https);
  EXPECT_EQ(u.host, "releases.example");
  EXPECT_EQ(u.port, 8443);
  EXPECT_EQ(u.target, "/q/latest.json?x=1");
  // An address without a path asks for the root.
  EXPECT_EQ(parse_fetch_url("https://[::1]", false).target, "/");
  EXPECT_EQ(parse_fetch_url("http://127.0.0.1:9/a", true).port, 9);
  EXPECT_EQ(parse_fetch_url("http://[::1]:9/a", true).host, "::1");
  // These are refused without the loopback allowance, so the first one fails for its scheme alone.
  // Ports must lie in 1 to 65535, hence 0, 65536 and an empty port all fail.
  for (const char* bad : {"http://127.0.0.1/a", "ftp://x/a", "https://", "https://user@host/a", "https://h:0/",
                          "https://h:65536/", "https://h:/", "https://h/a b", "https://h/a#frag", "file:///etc/passwd",
                          "https://h\\@evil/"})
    EXPECT_THROW(parse_fetch_url(bad, false), UpdateError) << bad;
  // The allowance covers loopback hosts, not names that merely begin like one: 127.0.0.1.evil is
  // an ordinary host name, and ::2 is not ::1.
  for (const char* bad : {"http://example.com/a", "http://10.0.0.1/a", "http://127.0.0.1.evil/a", "http://[::2]/a"})
    EXPECT_THROW(parse_fetch_url(bad, true), UpdateError) << bad;
}

TEST(UpdateFetch, TakesTheBytesAsSentWithinTheCap) {
  UpdateServer server;
  FetchOptions loopback;
  loopback.allow_loopback_http = true;
  std::string body(5000, 'x');
  server.set("/sized", {body});
  // The false leaves the size unannounced, so the client can't know the length before the body has
  // arrived.
  server.set("/chunked", {body, false, "", 1000});
  server.set("/to-http", {"", true, server.url("/sized")});

  EXPECT_EQ(fetch_text(server.url("/sized"), 5000, loopback), body);
  EXPECT_EQ(fetch_text(server.url("/chunked"), 5000, loopback), body);
  // The cap is inclusive: 5000 bytes pass a cap of 5000 and fail one of 4999.
  EXPECT_NE(refusal([&] { fetch_text(server.url("/sized"), 4999, loopback); }).find("larger than the 4999 bytes"),
            std::string::npos);
  // No size was announced here, so the cap has to be enforced on the bytes as they come in.
  EXPECT_NE(refusal([&] { fetch_text(server.url("/chunked"), 4999, loopback); }).find("larger than"),
            std::string::npos);
  EXPECT_EQ(refusal([&] { fetch_text(server.url("/missing"), 10, loopback); }), "the update server answered HTTP 404");
  // The loopback allowance holds for the first address only; a redirect to http is refused even on
  // this computer.
  EXPECT_EQ(refusal([&] { fetch_text(server.url("/to-http"), 5000, loopback); }),
            "the update server redirected to an address that is not https");
  EXPECT_THROW(fetch_text(server.url("/sized"), 5000, FetchOptions{}), UpdateError);  // http needs a developer build

  TempDir dir;
  std::vector<std::optional<uint64_t>> starts;
  uint64_t chunks = 0;
  fetch_file(server.url("/chunked"), dir.path() / "a", 5000, loopback,
             [&](std::optional<uint64_t> n) { starts.push_back(n); }, [&](uint64_t n) { chunks += n; });
  fetch_file(server.url("/sized"), dir.path() / "b", 5000, loopback,
             [&](std::optional<uint64_t> n) { starts.push_back(n); }, [&](uint64_t n) { chunks += n; });
  // The start callback runs once per download, with no value when the size is unknown. The byte
  // counts of both downloads add up to 5000 + 5000 = 10000.
  EXPECT_EQ(starts, (std::vector<std::optional<uint64_t>>{std::nullopt, 5000}));
  EXPECT_EQ(chunks, 10000u);
  EXPECT_EQ(read_file(dir.path() / "a"), body);
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Never into a file that is already there, nor through a link.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_THROW(fetch_file(server.url("/sized"), dir.path() / "a", 5000, loopback, {}, {}), UpdateError);
  EXPECT_THROW(fetch_file(server.url("/sized"), dir.path() / "link", 5000, loopback, {}, {}), UpdateError);
  // The link pointed at a missing file, so an open that followed it would have created that file.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(UpdateFetch, VerifiesCertificatesAndFollowsRedirectsOnlyToHttps) {
  TempDir dir;
  make_certificate(dir.path(), "server");
  UpdateServer tls((dir.path() / "server.pem").string(), (dir.path() / "server.key").string());
  UpdateServer plain;
  tls.set("/latest.json", {"{}"});
  tls.set("/moved", {"", true, "/latest.json"});
  tls.set("/down", {"", true, plain.url("/latest.json")});
  // Points at itself, so nothing but a limit on redirects can end the fetch.
  tls.set("/loop", {"", true, "/loop"});
  plain.set("/latest.json", {"plain"});
  plain.set("/up", {"", true, tls.url("/moved")});

  FetchOptions trusted;
  // The server's own certificate serves as the trust root, which lets verification succeed without
  // the system store.
  trusted.ca_file = (dir.path() / "server.pem").string();
  trusted.allow_loopback_http = true;
  EXPECT_EQ(fetch_text(tls.url("/latest.json"), 100, trusted), "{}");
  EXPECT_EQ(fetch_text(plain.url("/up"), 100, trusted), "{}");  // http → https → https (relative)
  // One hit from the direct fetch and one at the end of the redirect chain.
  EXPECT_EQ(tls.hits("/latest.json"), 2);
  EXPECT_EQ(refusal([&] { fetch_text(tls.url("/down"), 100, trusted); }),
            "the update server redirected to an address that is not https");
  // The refused redirect target was never contacted.
  EXPECT_EQ(plain.hits("/latest.json"), 0);
  EXPECT_EQ(refusal([&] { fetch_text(tls.url("/loop"), 100, trusted); }),
            "the update server redirected too many times");

  FetchOptions system_store;  // the test certificate is not trusted there
  EXPECT_NE(refusal([&] { fetch_text(tls.url("/latest.json"), 100, system_store); }).find("certificate did not verify"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::desktop
