// The update commands through the page's command table: this build's settings with a
// developer's environment values, the event towards the page and the server-operation flag.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/commands/dispatch.h"
#include "desktop/core/update_command.h"
#include "tests/support/update_fixture.h"

namespace qm::desktop {
namespace {

using namespace qm::desktop::testing;

// Runs the update commands by name through dispatch_command, the same table the page uses, on an
// AppState built over temporary folders. offer() puts a manifest on the local server and sets the
// two environment variables that point the updater at it, so a test calls it before dispatching.
// Both variables are cleared before and after each test, because the environment is shared by the
// whole process. The last test skips the table and calls the hooks made from the same state
// directly.
class UpdateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    key = make_key(keys.path(), "k");
    fs::create_directories(root.path() / "data");
    fs::create_directories(root.path() / "app");
    state = std::make_unique<AppState>(root.path() / "data", root.path() / "app");
    // Keeps what the state sends towards the page, in order, so a test can compare event names and
    // payloads.
    state->events = [this](const std::string& event, const Json& payload) { events.emplace_back(event, payload); };
    ::unsetenv("QUILLMOOR_UPDATE_URL");
    ::unsetenv("QUILLMOOR_UPDATE_PUBKEY");
  }
  void TearDown() override {
    ::unsetenv("QUILLMOOR_UPDATE_URL");
    ::unsetenv("QUILLMOOR_UPDATE_PUBKEY");
  }
  // The manifest names a package that is not put on the server, and its signature is a dummy. That
  // is enough for a check and for refusals that come before any download.
  void offer(const std::string& version) {
    Json manifest = {{"version", version},
                     {"platforms", {{"linux-x86_64", {{"url", server.url("/q.tar.gz")}, {"signature", "x"}}}}}};
    server.set("/latest.json", {manifest.dump()});
    ::setenv("QUILLMOOR_UPDATE_URL", server.url("/latest.json").c_str(), 1);
    ::setenv("QUILLMOOR_UPDATE_PUBKEY", key.key_line().c_str(), 1);
  }

  TempDir keys, root;
  SigningKey key;
  UpdateServer server;
  std::unique_ptr<AppState> state;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(UpdateCommand, ABuildWithoutAnUpdaterSaysSo) {
  // With a built-in address the commands would go on to contact it, so the test applies just to
  // builds without one.
  if (!update_settings_for_build().endpoint.empty()) GTEST_SKIP() << "this build has an update address";
  for (const char* name : {"check_update", "install_update"}) {
    CommandOutcome out = dispatch_command(*state, name, Json::object());
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "updates are not set up in this build") << name;
  }
}

TEST_F(UpdateCommand, TheDevelopersEnvironmentPointsTheUpdaterAtATestServer) {
  offer("0.9.0");
  CommandOutcome check = dispatch_command(*state, "check_update", Json::object());
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.value["version"], "0.9.0");
  EXPECT_EQ(check.value["current_version"], "0.1.0");

  // Equal to the running version 0.1.0, so the check answers null and the install refuses.
  offer("0.1.0");
  EXPECT_TRUE(dispatch_command(*state, "check_update", Json::object()).value.is_null());
  EXPECT_EQ(dispatch_command(*state, "install_update", Json::object()).error, "there is no update to install");
  EXPECT_FALSE(state->server_busy.load());  // released after the refusal

  ::setenv("QUILLMOOR_UPDATE_URL", "http://example.com/latest.json", 1);  // http only to this computer
  EXPECT_EQ(dispatch_command(*state, "check_update", Json::object()).error,
            "the update address must be https://host[:port]/path");
}

TEST_F(UpdateCommand, NoInstallDuringAServerOperation) {
  offer("0.9.0");
  state->server_busy = true;
  EXPECT_EQ(dispatch_command(*state, "install_update", Json::object()).error,
            "another server operation is still running");
  // No hit on the manifest shows that the busy flag is looked at before anything is fetched.
  EXPECT_EQ(server.hits("/latest.json"), 0);
}

TEST_F(UpdateCommand, HooksReachThePageAndTheEngines) {
  UpdateHooks hooks = update_hooks(*state);
  hooks.progress(Json(42));
  hooks.progress(Json(nullptr));
  EXPECT_EQ(events, (std::vector<std::pair<std::string, Json>>{{"update://progress", 42},
                                                               {"update://progress", nullptr}}));
  // No engine was started in this state, so neither the paper nor the live one is reported as
  // having run.
  EXPECT_EQ(hooks.stop_engines(), (std::pair<bool, bool>{false, false}));
  EXPECT_FALSE(hooks.server_saved());
  // 0 means that the folder can be written to; otherwise the probe answers an errno value.
  EXPECT_EQ(hooks.probe(root.path()), 0);
}

}  // namespace
}  // namespace qm::desktop
