// The bridge's checks before a command runs, and the window's navigation rules.
#include "desktop/gtk/bridge.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/gtk/navigation.h"

namespace qm::desktop {
namespace {

// Knows two command names and answers before invoke returns, so a test can look at the outcome
// straight away. Each run is recorded in calls; when that stays empty, the message was stopped
// before it reached the host.
class FakeHost : public CommandHost {
 public:
  bool has_command(const std::string& name) const override { return name == "get_endpoints" || name == "stop_engine"; }
  void invoke(const std::string& name, Json args, std::function<void(CommandResult)> done) override {
    calls.push_back({name, args});
    done(CommandResult{true, Json{{"ran", name}}, {}});
  }
  void setup() override {}
  void quit() override {}
  void set_event_sink(ProgramEventSink) override {}
  std::vector<std::pair<std::string, Json>> calls;
};

// The counter exposes a callback that is dropped or made twice, which the result alone would not
// show.
struct Outcome {
  int calls = 0;
  CommandResult result;
};

// Passes one message through a fresh Bridge. The callback writes to a local by reference, which
// works because refusals and FakeHost both answer before handle returns; a host that answers from
// another thread would need a wait here.
Outcome send(FakeHost& host, std::string_view page, const std::string& message) {
  Bridge bridge(host);
  Outcome out;
  bridge.handle(page, message, [&](CommandResult r) {
    ++out.calls;
    out.result = std::move(r);
  });
  return out;
}

TEST(Bridge, RunsACommandFromTheProgramsOwnPage) {
  FakeHost host;
  // The fragment after index.html is part of the page's address and must not disturb the origin
  // check.
  Outcome out = send(host, "quillmoor://app/index.html#/overview", R"({"command":"stop_engine","args":{"mode":"sim"}})");
  ASSERT_EQ(out.calls, 1);
  EXPECT_TRUE(out.result.ok);
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].first, "stop_engine");
  EXPECT_EQ(host.calls[0].second, (Json{{"mode", "sim"}}));
  // No arguments at all counts as an empty object.
  send(host, "quillmoor://app/index.html", R"({"command":"get_endpoints"})");
  ASSERT_EQ(host.calls.size(), 2u);
  EXPECT_EQ(host.calls[1].second, Json::object());
}

TEST(Bridge, AMessageFromAnyOtherPageRunsNothing) {
  // Includes near misses of the program's origin: another host, the right name as the start of a
  // longer host, and the origin without its closing slash. The empty address must be refused as
  // well.
  for (const char* page : {"http://127.0.0.1:8798/ui/index.html", "https://quillmoor.app/", "quillmoor://evil/index.html",
                           "quillmoor://app.evil.example/x", "quillmoor://app", "about:blank", "file:///index.html",
                           "data:text/html,<b>x</b>", ""}) {
    // A new host for each address keeps a recorded call from carrying over into the next case.
    FakeHost host;
    Outcome out = send(host, page, R"({"command":"stop_engine","args":{"mode":"sim"}})");
    EXPECT_TRUE(host.calls.empty()) << page;
    ASSERT_EQ(out.calls, 1) << page;
    EXPECT_FALSE(out.result.ok);
    EXPECT_EQ(out.result.error, "commands are only taken from Quillmoor's own pages");
  }
}

TEST(Bridge, MalformedMessagesAndUnknownCommandsRunNothing) {
  // The cases follow the order of the checks in handle: parsing, shape, arguments, name. The last
  // two carry no args, which counts as an empty object, so only has_command is left to stop them.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "malformed command message"},
      {"[1,2]", "malformed command message"},
      {R"({"args":{}})", "malformed command message"},
      {R"({"command":7})", "malformed command message"},
      {R"({"command":"stop_engine","args":[1]})", "command arguments must be an object"},
      {R"({"command":"stop_engine","args":"sim"})", "command arguments must be an object"},
      {R"({"command":"plugin:updater|install"})", "unknown command"},
      {R"({"command":"__proto__"})", "unknown command"},
  };
  for (const auto& [message, error] : cases) {
    FakeHost host;
    Outcome out = send(host, "quillmoor://app/index.html", message);
    EXPECT_TRUE(host.calls.empty()) << message;
    ASSERT_EQ(out.calls, 1);
    EXPECT_EQ(out.result.error, error) << message;
  }
}

TEST(Bridge, RepliesAndEventsAreAsciiJsonTheScriptCanRead) {
  EXPECT_EQ(reply_text({true, Json{{"port", 8798}}, {}}), R"({"ok":true,"value":{"port":8798}})");
  EXPECT_EQ(reply_text({false, nullptr, "engine \"live\" – stopped"}), R"({"ok":false,"error":"engine \"live\" \u2013 stopped"})");
  // Bytes that are not UTF-8 do not break the reply.
  EXPECT_EQ(reply_text({false, nullptr, std::string("bad \xff")}), R"({"ok":false,"error":"bad \ufffd"})");
  EXPECT_EQ(event_delivery_script("update://progress", 42),
            R"(window.__quillmoorDeliver && window.__quillmoorDeliver("update://progress", 42);)");
  // A payload cannot end the script's string or line early.
  std::string s = event_delivery_script("x", std::string("\");alert(1);//\u2028"));
  // The quote and U+2028 both appear escaped, so the whole payload stays one string literal.
  EXPECT_NE(s.find(R"("\");alert(1);//\u2028")"), std::string::npos) << s;
}

TEST(Navigation, TheWindowShowsOnlyItsOwnPages) {
  using D = NavigationDecision;
  struct Case {
    const char* uri;
    bool gesture;
    D want;
  };
  const Case cases[] = {
      {"quillmoor://app/index.html", false, D::allow},
      {"quillmoor://app/legal/RISK.md", true, D::allow},
      {"https://www.kraken.com/u/security/api", true, D::open_outside},
      {"HTTP://example.com/", true, D::open_outside},
      {"mailto:help@example.com", true, D::open_outside},
      {"https://www.kraken.com/", false, D::refuse},  // a script alone never opens the browser
      {"http://127.0.0.1:8798/ui/", false, D::refuse},
      {"quillmoor://other/index.html", true, D::refuse},
      {"file:///etc/passwd", true, D::refuse},
      {"javascript:alert(1)", true, D::refuse},
      {"about:blank", false, D::refuse},
      {"data:text/html,hi", true, D::refuse},
      {"", true, D::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.uri, c.gesture), c.want) << c.uri;
  // A developer build's extra test address is shown, nothing beside it.
  EXPECT_EQ(decide_navigation("http://127.0.0.1:4000/forge.html", false, "http://127.0.0.1:4000/"), D::allow);
  // The host matches the extra address but the port does not, and that is enough for a refusal.
  EXPECT_EQ(decide_navigation("http://127.0.0.1:4001/", false, "http://127.0.0.1:4000/"), D::refuse);
}

}  // namespace
}  // namespace qm::desktop
