/*
 * Runs parse_server_address over a table of typed texts and compares either the whole parsed
 * address or the exact message. Failing rows with several problems pin which one is reported
 * first. Each check prints the typed text, which identifies the row.
 */
#include "desktop/remote/server_address.h"

#include <gtest/gtest.h>

namespace qm::desktop {
namespace {

// A failing row leaves user, host and port empty because only its error is compared.
struct Case {
  std::string text;
  std::string user, host;
  std::optional<uint16_t> port;
  std::string error;  // empty when the text parses
};

TEST(ParseServerAddress, Table) {
  const Case cases[] = {
      {" ssh://ssh://admin@srv-1:2222/ ", "admin", "srv-1", 2222, ""},
      {"203.0.113.10", "root", "203.0.113.10", std::nullopt, ""},
      {"\t\u00a0deploy_1@Host.example.com//\n", "deploy_1", "Host.example.com", std::nullopt, ""},
      {"host:+22", "root", "host", 22, ""},
      {"host:0", "root", "host", 0, ""},
      {"host:65535", "root", "host", 65535, ""},
      {"", "", "", {}, "Type the server's address (its IP address, like 203.0.113.10)."},
      {" ssh://ssh://// ", "", "", {}, "Type the server's address (its IP address, like 203.0.113.10)."},
      {"@host", "", "", {}, "'' doesn't look like a user name"},
      {"host/path", "", "", {}, "'host/path' doesn't look like a server address"},
      {"host:", "", "", {}, "'' isn't a port number"},
      {"host:65536", "", "", {}, "'65536' isn't a port number"},
      {"host:-1", "", "", {}, "'-1' isn't a port number"},
      {"host: 22", "", "", {}, "' 22' isn't a port number"},
      {"bad_user@bad_host:x", "", "", {}, "'x' isn't a port number"},  // port before host before user
      {"bad user@bad_host", "", "", {}, "'bad_host' doesn't look like a server address"},
      {"2001:db8::1", "", "", {}, "'2001:db8::1' doesn't look like a server address"},
      {"root@:22", "", "", {}, "'' doesn't look like a server address"},
      // Nothing that ssh or the installer could take as an option.
      {"-oProxyCommand=x", "", "", {}, "'-oProxyCommand=x' doesn't look like a server address"},
      {"-v@host", "", "", {}, "'-v' doesn't look like a user name"},
      {"root@-host", "", "", {}, "'-host' doesn't look like a server address"},
      {"root@host;reboot", "", "", {}, "'host;reboot' doesn't look like a server address"},
  };
  // The rows share one test body, so a failed ASSERT also skips the rows after it.
  for (const Case& c : cases) {
    auto r = parse_server_address(c.text);
    if (c.error.empty()) {
      // Must stop here on failure: value() on a failed result would read an empty optional.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      // Comparing the whole struct also catches a port that was set although the text names none.
      EXPECT_EQ(r.value(), (ServerAddress{c.user, c.host, c.port})) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace qm::desktop
