// The command table: names, argument checks, the commands not built yet, and the record
// commands as the page calls them.
#include <gtest/gtest.h>

#include "desktop/core/server_record.h"
#include "tests/desktop/desktop_rig.h"

namespace qm::desktop::testing {
namespace {

using Dispatch = DesktopRig;

TEST_F(Dispatch, NamesAndArgumentsAreCheckedBeforeAnyCommandRuns) {
  EXPECT_EQ(command_names(),
            (std::vector<std::string>{"get_endpoints", "start_engine", "stop_engine", "legal_status",
                                      "record_legal_acceptance", "check_update", "install_update", "server_info",
                                      "server_key", "server_log", "server_install", "server_control",
                                      "server_disconnect"}));
  struct Case {
    const char* name;
    Json args;
    const char* error;
  } cases[] = {
      {"launch_rockets", Json::object(), "unknown command launch_rockets"},
      {"Get_endpoints", Json::object(), "unknown command Get_endpoints"},
      {"start_engine", Json::object(), "start_engine: missing or wrong argument mode"},
      {"start_engine", {{"mode", 1}}, "start_engine: missing or wrong argument mode"},
      {"stop_engine", nullptr, "stop_engine: missing or wrong argument mode"},
      {"stop_engine", {{"mode", "Paper"}}, "unknown mode"},
      {"server_install", {{"host", "srv"}}, "server_install: missing or wrong argument bring"},
      {"server_install", {{"host", "srv"}, {"bring", "yes"}}, "server_install: missing or wrong argument bring"},
      {"server_control", {{"mode", "live"}}, "server_control: missing or wrong argument action"},
      {"server_disconnect", {{"moveback", true}}, "server_disconnect: missing or wrong argument moveBack"},
      {"check_update", nullptr, "updates are not set up in this build"},
      {"server_install", {{"host", "srv"}, {"bring", true}},
       "A server runs your live bot too, so the licence and risk disclosure have to be accepted first."},
      {"server_disconnect", {{"moveBack", false}}, "no server is connected"},
  };
  for (const auto& c : cases) {
    auto out = run(c.name, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error) << c.name << " " << c.args.dump();
  }
  EXPECT_EQ(slot_pid(EngineMode::paper), -1);
}

TEST_F(Dispatch, RecordCommandsAnswerCompactValues) {
  EXPECT_EQ(run("legal_status").value.dump(),
            R"({"accepted":false,"accepted_version":null,"accepted_at":null,"current_version":"2026-10-12"})");
  auto rec = run("record_legal_acceptance");
  ASSERT_TRUE(rec.ok) << rec.error;
  EXPECT_EQ(rec.value, nullptr);
  EXPECT_TRUE(run("legal_status").value["accepted"].get<bool>());

  EXPECT_EQ(run("server_info").value, nullptr);
  EXPECT_EQ(run("server_log").value, "");
  ServerInfo info{"root@srv-1", "https://srv-1:8443", "t0k", "1.0.0", 1767225600, true};
  ASSERT_EQ(write_server_info(data_, info), std::nullopt);
  write_text(install_log_path(data_), "==> Installing\n    done\n");
  EXPECT_EQ(run("server_info").value.dump(), serialize_server_info(info));
  EXPECT_EQ(run("server_log").value, "==> Installing\n    done\n");
  EXPECT_EQ(run("get_endpoints").value["server"].dump(), serialize_server_info(info));

  // A file where the data folder should be: the system's error text.
  fs::remove_all(data_);
  write_text(data_, "");
  EXPECT_EQ(run("record_legal_acceptance").error, "Not a directory");
}

}  // namespace
}  // namespace qm::desktop::testing
